/*
 * Builds a JSON description of the running machine for the simulator: Windows version facts and a
 * few registry values, the WMI service state and disk count, the device-tree nodes of the disks
 * and storage controllers, each disk's path queries and drive replies, the CSMI controllers and
 * the system volume. CaptureMachine runs the real discovery (TDevMgr, TAtaDevice) over a copied
 * Platform whose storage is a CaptureGuard, whose files are QuietFiles and which has no UI. The
 * order matters: CaptureWindows yields the version that CaptureServices needs, and WMI's count
 * then bounds how many enumerated disks are read. TreeReader lists present nodes before it
 * includes any chain. Reasons for anything left out accumulate in the notes, which go into the
 * capture object.
 */
#include "tools/diag/Capture.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "app/KestrelMain.h"
#include "discovery/DevMgr.h"
#include "platform/wire/Services.h"
#include "platform/wire/StorageQuery.h"
#include "support/Format.h"
#include "support/Utf16.h"
#include "tools/diag/CaptureGuard.h"
#include "tools/diag/CaptureInternal.h"

namespace kestrel::diag {

namespace capture {

// Reads at most width bytes and stops at the first NUL, so a fixed field with no NUL gives all
// width bytes: "AB\0C" with width 4 gives "AB".
std::string Field(const void* p, size_t width) {
    const char* s = static_cast<const char*>(p);
    return std::string(s, strnlen(s, width));
}

// Strips trailing spaces and NULs but only leading spaces: "  X1 \0" gives "X1".
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t first = 0;
    while (first < s.size() && s[first] == ' ') ++first;
    return s.substr(first);
}

// Lower-case digits, two per byte with no separator; n of 0 gives an empty string.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

}  // namespace capture

namespace {

using capture::Json;

// The size of the record buffer handed to EnumDiskInterfaces; the number actually read is also
// capped by kMaxDisks.
constexpr int32_t kMaxCapturedDisks = 64;
// A setup API property that asks for more than 64 KiB is read as empty.
constexpr uint32_t kMaxProperty = 64 * 1024;
// Bounds the ancestor walk in Include, so a very long or looping parent chain still ends.
constexpr int kMaxDepth = 64;
// The output buffer of the storage property query; descriptor offsets at or past the returned size
// read as empty.
constexpr uint32_t kDescriptorBuffer = 4096;

// Device instance IDs are compared case-insensitively through this upper-case form, which is the
// key of the node index.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The capture's own files: the discovery's debug-log lines go nowhere, so a capture leaves the
// machine as it found it.
class QuietFiles : public IFiles {
public:
    // Keeps a reference to inner, so it must not outlive the IFiles it wraps; every query and read
    // goes straight through to it.
    explicit QuietFiles(IFiles& inner) : in_(inner) {}
    std::string GetTempPath() override { return in_.GetTempPath(); }
    std::string GetSystemDirectory() override { return in_.GetSystemDirectory(); }
    std::string GetWindowsDirectory() override { return in_.GetWindowsDirectory(); }
    std::string GetModuleFileName() override { return in_.GetModuleFileName(); }
    std::string GetCurrentDirectory() override { return in_.GetCurrentDirectory(); }
    // An append reports success without writing anything, so a log write in the discovery goes on
    // as if it had worked.
    bool AppendToFile(const std::string&, std::string_view) override { return true; }
    // Whole-file writes, deletions, directory creation and private writes all fail without
    // touching the disk.
    bool WriteWholeFile(const std::string&, std::string_view) override { return false; }
    std::optional<std::string> ReadWholeFile(const std::string& path) override { return in_.ReadWholeFile(path); }
    bool DeleteFile(const std::string&) override { return false; }
    bool FileExists(const std::string& path) override { return in_.FileExists(path); }
    bool CreateDirectory(const std::string&) override { return false; }
    FileResult ReadFileBounded(const std::string& path, uint64_t limit, std::string& bytes, uint64_t& size) override {
        return in_.ReadFileBounded(path, limit, bytes, size);
    }
    FileResult AppendToPrivateFile(const std::string&, std::string_view, const FileCheck&, FileFacts&) override { return FileResult::kDone; }
    FileResult ReadPrivateFile(const std::string& path, uint64_t limit, const FileCheck& accept, FileFacts& facts,
                               std::string& bytes) override {
        return in_.ReadPrivateFile(path, limit, accept, facts, bytes);
    }
    bool WritePrivateFile(const std::string&, std::string_view) override { return false; }
    // The lock handle is always 0 and is never held elsewhere, so a caller always finds the lock
    // free.
    FileLock LockFile(const std::string&, bool& heldElsewhere) override {
        heldElsewhere = false;
        return 0;
    }
    void UnlockFile(FileLock) override {}

private:
    IFiles& in_;
};

// The service-pack text is Latin-1 from the ANSI API; it is converted so the JSON holds valid
// UTF-8.
Json VersionJson(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build, const std::string& csd, uint16_t spMajor,
                 uint16_t spMinor, uint16_t suite, uint8_t productType) {
    return Json{{"platform", platform}, {"major", major},       {"minor", minor},       {"build", build},
                {"csd", Latin1ToUtf8(csd)},    {"sp_major", spMajor}, {"sp_minor", spMinor}, {"suite", suite},
                {"product_type", productType}};
}

// Opens the key for query only, reads up to 64 KiB and closes the key before interpreting the
// bytes. It returns nullopt when the open or the query fails.
std::optional<Json> RegistryValue(IRegistry& reg, const std::string& path, const std::string& name) {
    RegKey key = 0;
    if (reg.OpenKey(path, KEY_QUERY_VALUE_ACCESS, key) != 0) return std::nullopt;
    RegValue v;
    const uint32_t rc = reg.QueryValue(key, name, 65536, v);
    reg.CloseKey(key);
    if (rc != 0) return std::nullopt;
    const std::string text(v.data.begin(), v.data.end());
    switch (v.type) {
        // A string is cut at its first NUL, so trailing padding or a second string is dropped.
        case REG_SZ_TYPE: return Json(Latin1ToUtf8(capture::Field(text.data(), text.size())));
        case REG_DWORD_TYPE:
            // Little-endian only for exactly four bytes: 78 56 34 12 gives 0x12345678. A DWORD of
            // any other size falls through to the hex form below.
            if (v.data.size() == 4) return Json(uint32_t{v.data[0]} | uint32_t{v.data[1]} << 8 | uint32_t{v.data[2]} << 16 | uint32_t{v.data[3]} << 24);
            break;
        case REG_MULTI_SZ_TYPE: {
            Json list = Json::array();
            // Stops at the empty string that ends the list or at the end of the data: "a\0bc\0\0"
            // gives ["a", "bc"].
            for (size_t at = 0; at < text.size() && text[at] != '\0';) {
                const std::string item = capture::Field(text.data() + at, text.size() - at);
                list.push_back(Latin1ToUtf8(item));
                at += item.size() + 1;
            }
            return list;
        }
        default: break;
    }
    // Other types keep their bytes; the description names the ones the simulated registry knows.
    const char* type = v.type == REG_EXPAND_SZ_TYPE ? "REG_EXPAND_SZ" : v.type == REG_SZ_TYPE ? "REG_SZ" : "REG_BINARY";
    // A DWORD of the wrong size is labelled REG_BINARY, as every type without its own name is, and
    // the raw bytes are kept as hex.
    return Json{{"type", type}, {"hex", capture::Hex(v.data)}};
}

// Tries the extended structure size first, then the plain size on a zeroed structure.
// reportedMajor and reportedMinor are 0 when both calls fail.
Json CaptureWindows(const Platform& p, uint32_t& reportedMajor, uint32_t& reportedMinor) {
    Json w = Json::object();
    ISystem& s = *p.system;
    wire::OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = wire::kOsVersionInfoExSize;
    bool got = s.GetVersionExA(ex);
    if (!got) {
        // Zeroed so nothing a failed first call left behind ends up in the reported version.
        ex = {};
        ex.dwOSVersionInfoSize = wire::kOsVersionInfoSize;
        got = s.GetVersionExA(ex);
    }
    const Json reported = VersionJson(ex.dwPlatformId, ex.dwMajorVersion, ex.dwMinorVersion, ex.dwBuildNumber,
                                      capture::Field(ex.szCSDVersion, sizeof ex.szCSDVersion), ex.wServicePackMajor,
                                      ex.wServicePackMinor, ex.wSuiteMask, ex.wProductType);
    reportedMajor = got ? ex.dwMajorVersion : 0;
    reportedMinor = got ? ex.dwMinorVersion : 0;
    wire::RTL_OSVERSIONINFOEXW rtl{};
    rtl.dwOSVersionInfoSize = sizeof rtl;
    // nullopt means RtlGetVersion could not be called, which is written as rtl_get_version null; a
    // nonzero status is written as rtl_get_version_fails.
    const std::optional<int32_t> status = s.RtlGetVersion(rtl);
    const bool rtlOk = status && *status == 0;
    // What the system is: the numbers RtlGetVersion answers where it does (GetVersionExA answers what
    // the running program's manifest lets it see), the rest as GetVersionExA reports it.
    Json truth = reported;
    const Json rtlNumbers = {{"platform", rtl.dwPlatformId}, {"major", rtl.dwMajorVersion}, {"minor", rtl.dwMinorVersion},
                             {"build", rtl.dwBuildNumber}};
    // Only the four numbers are overwritten. With a reported 6.2 build 9200 and an RTL answer of
    // 10.0 build 19045, version holds major 10 and build 19045, but its csd, service pack, suite
    // and product type stay as GetVersionExA gave them.
    if (rtlOk) truth.update(rtlNumbers);
    w["version"] = truth;
    if (got) w["reported_version"] = reported;
    else w["get_version_fails"] = true;
    if (!status) w["rtl_get_version"] = nullptr;
    else if (!rtlOk) w["rtl_get_version_fails"] = true;
    else w["rtl_get_version"] = rtlNumbers;
    w["server_r2"] = s.GetSystemMetrics(SM_SERVERR2_INDEX);
    const std::optional<bool> wow = s.IsWow64Process();
    // The value is null when the query cannot answer, which is distinct from false.
    w["wow64"] = wow ? Json(*wow) : Json(nullptr);
    w["process_64bit"] = s.Is64BitProcess();
    w["administrator"] = s.IsAdministratorMember();
    w["directories"] = {{"system", Latin1ToUtf8(p.files->GetSystemDirectory())}, {"windows", Latin1ToUtf8(p.files->GetWindowsDirectory())}};
    Json reg = Json::object();
    const std::string options = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
    if (auto v = RegistryValue(*p.registry, options, "ProductType")) reg[options] = {{"ProductType", *v}};
    const std::string session = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    if (auto v = RegistryValue(*p.registry, session, "BootExecute")) reg[session] = {{"BootExecute", *v}};
    const std::string pe = "SYSTEM\\CurrentControlSet\\Control\\MiniNT";
    RegKey key = 0;
    // Only the key's existence is recorded, as an empty object; none of its values are read.
    if (p.registry->OpenKey(pe, KEY_READ_ACCESS, key) == 0) {
        p.registry->CloseKey(key);
        reg[pe] = Json::object();
    }
    // The registry object is left out entirely when none of the three keys was read.
    if (!reg.empty()) w["registry"] = reg;
    return w;
}

// The WMI service's state and, when it runs, WMI's disk count. The service is never started: a
// stopped one is described as stopped, and the program starts it when it runs on the description.
// The count the discovery reads is returned (nullopt: WMI did not give one).
std::optional<uint32_t> CaptureServices(const Platform& p, uint32_t major, uint32_t minor, bool winPe, Json& machine,
                                        std::vector<std::string>& notes) {
    IServices& s = *p.services;
    std::string state = "running";
    bool openFails = false, running = false;
    // state starts as "running", but running only turns true on a status query that answers
    // RUNNING. If the manager, the service or the query fails, the state reads "running" while no
    // count is taken.
    if (const ScHandle scm = s.OpenSCManagerA(wire::GENERIC_EXECUTE_RIGHT); scm != 0) {
        if (const ScHandle svc = s.OpenServiceA(scm, "Winmgmt", wire::SERVICE_QUERY_STATUS_RIGHT); svc != 0) {
            wire::SERVICE_STATUS st{};
            if (s.QueryServiceStatus(svc, st)) {
                switch (st.dwCurrentState) {
                    case wire::SERVICE_RUNNING_STATE: running = true; break;
                    case wire::SERVICE_STOPPED_STATE: state = "stopped"; break;
                    case wire::SERVICE_START_PENDING_STATE: state = "start_pending"; break;
                    case wire::SERVICE_STOP_PENDING_STATE: state = "stop_pending"; break;
                    // Any other state, a pending pause or continue included, is recorded as
                    // "paused".
                    default: state = "paused"; break;
                }
            }
            s.CloseServiceHandle(svc);
        } else {
            openFails = true;
        }
        s.CloseServiceHandle(scm);
    }
    Json svc = {{"state", state}};
    if (openFails) svc["open_fails"] = true;
    machine["services"] = {{"Winmgmt", svc}};
    Json wmi = {{"usable", true}};
    std::optional<uint32_t> counted;
    // Under WinPE neither a count nor a note is written, and wmi stays usable.
    if (running && !winPe) {
        uint32_t count = 0;
        // The max-wait flag is used for every version after 5.0: 5.1 and 6.x pass it, 5.0 and 4.x
        // pass 0.
        const bool maxWait = major > 5 || (major == 5 && minor != 0);
        if (s.WmiCountInstances("Select * from Win32_DiskDrive", maxWait ? wire::WBEM_FLAG_CONNECT_USE_MAX_WAIT_FLAG : 0, count)) {
            wmi["disk_count"] = count;
            counted = count;
        } else {
            // A failed count marks WMI unusable and returns nullopt, so the caller falls back to
            // the number of interfaces present.
            wmi["usable"] = false;
        }
    } else if (!winPe) {
        notes.push_back("the WMI service is not running: WMI's disk count was not read (it was not started)");
    }
    machine["wmi"] = wmi;
    return counted;
}

// present is false for a node found only through the configuration manager while an included chain
// was walked.
struct NodeInfo {
    std::string id, parent, service, classGuid, driver, description, location, friendlyName;
    bool present = true;
};

// nodes_ holds each node read once, index_ maps its upper-case ID to its position, and included_
// is the subset NodesJson emits. ReadPresent must run before Include, or a present node would be
// recorded as not present.
class TreeReader {
public:
    explicit TreeReader(const Platform& p) : p_(p), t_(*p.deviceTree) {}

    // Every present device, in the order the setup API lists them.
    void ReadPresent() {
        const DevInfoSet set = t_.SetupDiGetClassDevsA(nullptr, wire::DIGCF_PRESENT_FLAG | wire::DIGCF_ALLCLASSES_FLAG);
        if (set == kInvalidDevInfoSet) return;
        // Enumeration stops at the first index that fails; the 100000 bound only caps a list that
        // never ends.
        for (uint32_t i = 0; i < 100000; ++i) {
            wire::SP_DEVINFO_DATA d{};
            d.cbSize = sizeof d;
            if (!t_.SetupDiEnumDeviceInfo(set, i, d)) break;
            char id[512] = {};
            // One byte is held back so the ID stays NUL-terminated; a device whose ID cannot be
            // read is skipped.
            if (!t_.SetupDiGetDeviceInstanceIdA(set, d, id, sizeof id - 1, nullptr)) continue;
            NodeInfo n;
            n.id = capture::Field(id, sizeof id);
            n.description = Property(set, d, wire::SPDRP_DEVICEDESC_PROP);
            n.service = Property(set, d, wire::SPDRP_SERVICE_PROP);
            n.classGuid = Property(set, d, wire::SPDRP_CLASSGUID_PROP);
            n.driver = Property(set, d, wire::SPDRP_DRIVER_PROP);
            n.location = Property(set, d, wire::SPDRP_LOCATION_INFORMATION_PROP);
            n.friendlyName = Property(set, d, wire::SPDRP_FRIENDLYNAME_PROP);
            n.parent = ParentOf(n.id);
            // IDs that differ only in letter case keep the first node listed.
            if (!index_.count(Upper(n.id))) {
                index_[Upper(n.id)] = nodes_.size();
                nodes_.push_back(n);
            }
        }
        t_.SetupDiDestroyDeviceInfoList(set);
    }

    // The node and its ancestors; a node that is not among the present ones is read through the
    // configuration manager and marked not present.
    void Include(const std::string& id) {
        std::string at = id;
        // The walk ends at an empty parent, which is either the root or a failed lookup, or after
        // kMaxDepth steps.
        for (int depth = 0; depth < kMaxDepth && !at.empty(); ++depth) {
            const std::string key = Upper(at);
            if (!index_.count(key)) {
                NodeInfo n;
                n.id = at;
                n.present = false;
                DevInst inst = 0;
                if (t_.CM_Locate_DevNodeA(inst, at.c_str(), 0) == wire::CR_SUCCESS_CODE) {
                    n.description = CmProperty(inst, wire::SPDRP_DEVICEDESC_PROP);
                    n.service = CmProperty(inst, wire::SPDRP_SERVICE_PROP);
                    n.classGuid = CmProperty(inst, wire::SPDRP_CLASSGUID_PROP);
                    n.driver = CmProperty(inst, wire::SPDRP_DRIVER_PROP);
                    n.location = CmProperty(inst, wire::SPDRP_LOCATION_INFORMATION_PROP);
                    n.friendlyName = CmProperty(inst, wire::SPDRP_FRIENDLYNAME_PROP);
                }
                n.parent = ParentOf(at);
                index_[key] = nodes_.size();
                nodes_.push_back(n);
            }
            // A key already included means its ancestors were included with it, so the walk stops
            // there.
            if (!included_.insert(key).second) break;  // the rest of the chain is in already
            at = nodes_[index_[key]].parent;
        }
    }

    // Includes every present node whose driver key contains either controller class GUID, or whose
    // description matches one of the two RST patterns, together with its ancestors.
    void IncludeStorageControllers() {
        const std::string hdc = "{4D36E96A-E325-11CE-BFC1-08002BE10318}", scsi = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
        for (const NodeInfo& n : nodes_) {
            if (!n.present) continue;
            const std::string driver = Upper(n.driver), desc = Upper(n.description);
            // Re-enumerated after an update; the Intel RST controller also by the test its driver
            // version is found by.
            const bool rst = (Contains(desc, "INTEL ") && Contains(desc, "SATA ") && Contains(desc, "RAID CONTROLLER")) ||
                             (Contains(desc, "INTEL(R)") && Contains(desc, "SATA/PCIE") && Contains(desc, "PREMIUM CONTROLLER"));
            if (Contains(driver, hdc.c_str()) || Contains(driver, scsi.c_str()) || rst) Include(n.id);
        }
    }

    // The lookup ignores letter case and returns nullptr for an unknown or empty ID. The pointer
    // is into nodes_ and holds only until a node is added.
    const NodeInfo* Find(const std::string& id) const {
        const auto it = index_.find(Upper(id));
        return it == index_.end() ? nullptr : &nodes_[it->second];
    }

    // Nodes are emitted in the order they were read, and only the included ones.
    Json NodesJson() const {
        Json list = Json::array();
        auto emit = [&](const NodeInfo& n) {
            Json j = {{"id", Latin1ToUtf8(n.id)}};
            // A parent the description leaves out is no parent to the simulated tree.
            if (!n.parent.empty() && included_.count(Upper(n.parent))) j["parent"] = Latin1ToUtf8(n.parent);
            if (!n.classGuid.empty()) j["class_guid"] = Latin1ToUtf8(n.classGuid);
            if (!n.service.empty()) j["service"] = Latin1ToUtf8(n.service);
            if (!n.driver.empty()) j["driver"] = Latin1ToUtf8(n.driver);
            if (!n.description.empty()) j["description"] = Latin1ToUtf8(n.description);
            if (!n.driver.empty()) {
                // DriverVersion comes from the driver's class key and is kept only when it is a
                // string.
                if (auto v = RegistryValue(*p_.registry, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + n.driver, "DriverVersion");
                    v && v->is_string())
                    j["driver_version"] = *v;
            }
            if (!n.location.empty()) j["location"] = Latin1ToUtf8(n.location);
            if (!n.friendlyName.empty()) j["friendly_name"] = Latin1ToUtf8(n.friendlyName);
            if (!n.present) j["present"] = false;
            list.push_back(j);
        };
        for (const NodeInfo& n : nodes_)
            if (included_.count(Upper(n.id))) emit(n);
        return list;
    }

private:
    // Uses the two-call pattern. A first call that succeeds with no buffer means the property has
    // no data and gives an empty string. Only ERROR_INSUFFICIENT_BUFFER with a size from 1 to 64
    // KiB goes on to the second call.
    std::string Property(DevInfoSet set, const wire::SP_DEVINFO_DATA& d, uint32_t which) {
        uint32_t required = 0;
        if (t_.SetupDiGetDeviceRegistryPropertyA(set, d, which, nullptr, nullptr, 0, &required)) return "";
        if (t_.GetLastError() != wire::ERROR_INSUFFICIENT_BUFFER_CODE || required == 0 || required > kMaxProperty) return "";
        std::vector<uint8_t> buf(required, 0);
        if (!t_.SetupDiGetDeviceRegistryPropertyA(set, d, which, nullptr, buf.data(), required, &required)) return "";
        return capture::Field(buf.data(), buf.size());
    }
    // The configuration manager's property codes are the setup API's plus one, hence spdrp + 1.
    // The buffer is fixed at 1024 bytes, and the returned length is clamped to it.
    std::string CmProperty(DevInst inst, uint32_t spdrp) {
        std::vector<char> buf(1024, 0);
        uint32_t length = static_cast<uint32_t>(buf.size());
        if (t_.CM_Get_DevNode_Registry_PropertyA(inst, spdrp + 1, nullptr, buf.data(), length, 0) != wire::CR_SUCCESS_CODE) return "";
        return capture::Field(buf.data(), std::min<size_t>(length, buf.size()));
    }
    // Any failing step gives an empty parent; the last byte is forced to NUL so the ID is always
    // terminated.
    std::string ParentOf(const std::string& id) {
        DevInst inst = 0, parent = 0;
        if (t_.CM_Locate_DevNodeA(inst, id.c_str(), 0) != wire::CR_SUCCESS_CODE) return "";
        if (t_.CM_Get_Parent(parent, inst, 0) != wire::CR_SUCCESS_CODE) return "";
        char buf[260] = {};
        if (t_.CM_Get_Device_IDA(parent, buf, sizeof buf, 0) != wire::CR_SUCCESS_CODE) return "";
        buf[sizeof buf - 1] = '\0';
        return buf;
    }

    const Platform& p_;
    IDeviceTree& t_;
    std::vector<NodeInfo> nodes_;
    std::map<std::string, size_t> index_;
    std::set<std::string> included_;
};

// The disk's own path queries, as the enumeration sends them; the descriptor is read whole.
Json CaptureDisk(IStorage& storage, const REG_DATA& r, capture::DiskFacts& f, std::vector<std::string>& notes) {
    // Opened for reading with read and write sharing. On failure open_error holds the error code,
    // or 1 when the code is 0 so the field is never zero, and no query is sent.
    Json d = {{"node", Latin1ToUtf8(r.instanceId)}, {"path", Latin1ToUtf8(r.DevicePath)}};
    const DevHandle h = storage.CreateFileA(r.DevicePath, GENERIC_READ_ACCESS, FILE_SHARE_READ_MODE | FILE_SHARE_WRITE_MODE,
                                            OPEN_EXISTING_DISPOSITION, 0);
    if (h == kInvalidDevHandle) {
        const uint32_t e = storage.GetLastError();
        d["open_error"] = e ? e : 1;
        notes.push_back(Fmt("%s: does not open (error %u)", r.DevicePath, e));
        return d;
    }
    std::vector<uint8_t> out(2048, 0);
    uint32_t returned = 0;
    // Any reply of at least 8 bytes is accepted. A size other than the structure's is recorded in
    // scsi_address_bytes and leaves addressObtained false, though the port, path, target and LUN
    // are still taken.
    if (storage.DeviceIoControl(h, wire::IOCTL_SCSI_GET_ADDRESS_CODE, nullptr, 0, out.data(), 2048, returned) && returned >= 8) {
        wire::SCSI_ADDRESS a;
        std::memcpy(&a, out.data(), sizeof a);
        d["scsi_address"] = {{"port", a.PortNumber}, {"path", a.PathId}, {"target", a.TargetId}, {"lun", a.Lun}};
        if (returned != sizeof a) d["scsi_address_bytes"] = returned;
        f.addressObtained = returned == sizeof a;
        f.port = a.PortNumber;
        f.pathId = a.PathId;
        f.target = a.TargetId;
        f.lun = a.Lun;
    } else {
        d["scsi_address"] = nullptr;
    }
    std::vector<uint8_t> desc(kDescriptorBuffer, 0);
    wire::STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = wire::StorageDeviceProperty;
    q.QueryType = wire::PropertyStandardQuery;
    returned = 0;
    if (storage.DeviceIoControl(h, wire::IOCTL_STORAGE_QUERY_PROPERTY_CODE, &q, sizeof q, desc.data(), kDescriptorBuffer, returned) &&
        returned >= 32) {
        wire::STORAGE_DEVICE_DESCRIPTOR hdr{};
        std::memcpy(&hdr, desc.data(), std::min<size_t>(sizeof hdr, returned));
        d["bus_type"] = hdr.BusType;
        // A bus type above 0xFF is still written to the JSON but reaches the facts as 0.
        f.busType = hdr.BusType <= 0xFF ? static_cast<uint8_t>(hdr.BusType) : 0;
        // An offset of 0 or at or past the returned size gives an empty text, and every text is
        // bounded by the returned size.
        auto text = [&](uint32_t at) { return at == 0 || at >= returned ? std::string() : capture::Field(desc.data() + at, returned - at); };
        const std::string vendor = text(hdr.VendorIdOffset), product = text(hdr.ProductIdOffset),
                          revision = text(hdr.ProductRevisionOffset), serial = text(hdr.SerialNumberOffset);
        if (!vendor.empty()) d["vendor_id"] = Latin1ToUtf8(vendor);
        if (!product.empty()) d["product_id"] = Latin1ToUtf8(product);
        if (!revision.empty()) d["product_revision"] = Latin1ToUtf8(revision);
        if (!serial.empty()) d["serial_number"] = Latin1ToUtf8(serial);
        f.product = capture::Trimmed(product);
        f.serial = capture::Trimmed(serial);
        // The program reads the first 256 bytes: a text that does not lie whole inside them stays
        // where the driver put it.
        Json placed = Json::object();
        auto place = [&](const char* key, uint32_t at, const std::string& s) {
            // The offset is kept only for a text below byte 40 or one whose bytes and NUL run past
            // kDeviceDescriptorBufferSize. A 20-character serial at offset 100 fits and is not
            // recorded; the same serial at offset 300 is recorded.
            if (at != 0 && (at < 40 || at + s.size() + 1 > wire::kDeviceDescriptorBufferSize)) placed[key] = at;
        };
        place("product_revision_offset", hdr.ProductRevisionOffset, revision);
        place("serial_number_offset", hdr.SerialNumberOffset, serial);
        if (!placed.empty()) d["descriptor"] = placed;
    } else {
        d["property_query_fails"] = true;
    }
    wire::STORAGE_DEVICE_NUMBER num{};
    returned = 0;
    // device_number is null when the query fails or returns fewer than 8 bytes.
    if (storage.DeviceIoControl(h, wire::IOCTL_STORAGE_GET_DEVICE_NUMBER_CODE, nullptr, 0, &num, sizeof num, returned) && returned >= 8)
        d["device_number"] = num.DeviceNumber;
    else
        d["device_number"] = nullptr;
    storage.CloseHandle(h);
    return d;
}

// The volume is derived from the system directory: "C:\Windows\system32" gives "\\.\C:". A
// directory with no colon gives an empty array.
Json CaptureSystemVolume(const Platform& p) {
    const std::string sys = p.files->GetSystemDirectory();
    const size_t colon = sys.find(':');
    if (colon == std::string::npos) return Json::array();
    const std::string path = "\\\\.\\" + sys.substr(0, colon + 1);
    Json v = {{"path", Latin1ToUtf8(path)}, {"device_number", nullptr}};
    const DevHandle h = p.storage->CreateFileA(path, GENERIC_READ_ACCESS, FILE_SHARE_READ_MODE | FILE_SHARE_WRITE_MODE,
                                               OPEN_EXISTING_DISPOSITION, 0);
    // The one volume is still listed, with device_number null, when it does not open or the query
    // fails.
    if (h != kInvalidDevHandle) {
        wire::STORAGE_DEVICE_NUMBER num{};
        uint32_t returned = 0;
        if (p.storage->DeviceIoControl(h, wire::IOCTL_STORAGE_GET_DEVICE_NUMBER_CODE, nullptr, 0, &num, sizeof num, returned) && returned >= 8)
            v["device_number"] = num.DeviceNumber;
        p.storage->CloseHandle(h);
    }
    return Json::array({v});
}

}  // namespace

CaptureResult CaptureMachine(const Platform& platform) {
    // Every storage request of the capture goes through the guard, whose refusals end up in
    // result.refused.
    CaptureGuard guard(*platform.storage);
    QuietFiles files(*platform.files);
    Platform p = platform;
    p.storage = &guard;
    p.files = &files;
    // With no UI, nothing in the discovery can show a box.
    p.ui = nullptr;

    CaptureResult result;
    std::vector<std::string>& notes = result.notes;
    Json& m = result.machine;
    m["name"] = "Captured by kestrel-diag capture";
    // anonymized starts false; Anonymize later sets it to true and adds the replacement counts.
    m["capture"] = {{"tool", "kestrel-diag capture"}, {"format", 1}, {"anonymized", false}};
    uint32_t major = 0, minor = 0;
    m["windows"] = CaptureWindows(p, major, minor);

    // The two libraries and the entry points the discovery binds.
    Json tree = Json::object();
    Json failing = Json::array(), missing = Json::array();
    // Each library is loaded through the device tree. One that fails to load, or throws while
    // loading, is listed as failing; each entry point it does not resolve is listed as missing,
    // and the library is freed again.
    const std::pair<const char*, std::vector<const char*>> libraries[] = {
        {"Setupapi.dll", std::vector<const char*>(std::begin(TDevMgr::kSetupApiNames), std::end(TDevMgr::kSetupApiNames))},
        {"cfgmgr32.dll", std::vector<const char*>(std::begin(TDevMgr::kCfgMgrNames), std::end(TDevMgr::kCfgMgrNames))}};
    for (const auto& [name, entries] : libraries) {
        ModuleHandle h = 0;
        try {
            h = p.deviceTree->LoadLibraryA(name);
        } catch (...) {
            notes.push_back(Fmt("loading %s raised an exception", name));
        }
        if (h == 0) {
            failing.push_back(name);
            continue;
        }
        for (const char* e : entries)
            if (!p.deviceTree->GetProcAddress(h, e)) missing.push_back(e);
        p.deviceTree->FreeLibrary(h);
    }
    if (!failing.empty()) tree["libraries_failing"] = failing;
    if (!missing.empty()) tree["missing_entry_points"] = missing;

    // The disks the discovery reads: the first of the interfaces, as many as it expects (WMI's
    // count, else the interfaces present) and at most as many as its list holds. A disk past them
    // the program never opens, and neither does the capture.
    m["device_tree"] = Json::object();
    m["disks"] = Json::array();
    m["volumes"] = Json::array();
    TDevMgr mgr(p);
    // Runs before the enumeration because its WMI count bounds n; the WinPE answer comes from the
    // discovery itself.
    const std::optional<uint32_t> counted = CaptureServices(p, major, minor, mgr.IsWinPE(), m, notes);
    std::vector<REG_DATA> records(kMaxCapturedDisks);
    int32_t n = 0;
    TreeReader reader(p);
    if (!mgr.BindingsMissing()) {
        const int32_t present = mgr.EnumDiskInterfaces(records.data(), kMaxCapturedDisks);
        // WMI's count is capped at 0x7FFF before clamping. With WMI at 2 and 3 interfaces present,
        // n is 2 and a note is written; with WMI at 5 and 3 present, n is 3.
        const int32_t expected = counted ? static_cast<int32_t>(std::min<uint32_t>(*counted, 0x7FFF)) : present;
        n = std::clamp(expected, 0, std::min(present, kMaxDisks));
        if (present > n)
            notes.push_back(Fmt("%d disk interface(s), of which the discovery reads the first %d: the others are left out", present, n));
        // Present nodes are listed first, so the disks' chains find them instead of recording them
        // as not present.
        reader.ReadPresent();
        for (int32_t i = 0; i < n; ++i)
            if (records[static_cast<size_t>(i)].instanceId[0] != '\0') reader.Include(records[static_cast<size_t>(i)].instanceId);
        reader.IncludeStorageControllers();
    } else {
        notes.push_back("the setup API or the configuration manager is not complete: the discovery finds no disk here");
    }
    // When the bindings are missing, nothing was read and the node list is empty.
    tree["nodes"] = reader.NodesJson();
    m["device_tree"] = tree;

    // The disks, in the order of their interfaces, each with the drive the scan's route reaches.
    TAtaDevice dev(p, records.data(), n);
    dev.iVisualStyle = 0;
    bool irstKnown = false, irstNew = false;
    Json disks = Json::array();
    for (int32_t i = 0; i < n; ++i) {
        const REG_DATA& r = records[static_cast<size_t>(i)];
        if (r.instanceId[0] == '\0') {
            notes.push_back(Fmt("%s: no instance ID, left out", r.DevicePath));
            continue;
        }
        capture::DiskFacts f;
        f.index = i;
        f.path = r.DevicePath;
        f.instanceId = r.instanceId;
        Json disk = CaptureDisk(guard, r, f, notes);
        const NodeInfo* node = reader.Find(f.instanceId);
        const NodeInfo* parent = node ? reader.Find(node->parent) : nullptr;
        f.parentService = parent ? parent->service : "";
        const std::string id = Upper(f.instanceId), svc = Upper(f.parentService);
        // The RST route needs all three: an NVMe vendor tag in the instance ID, a RAID bus and a
        // parent service containing IASTORA. Otherwise NVMe needs an NVMe bus and a parent service
        // containing NVME; every other disk takes the ATA route.
        const bool rst = Contains(id, "&VEN_NVME&") && f.busType == BUS_TYPE_RAID && Contains(svc, "IASTORA");
        const bool nvme = rst || (f.busType == BUS_TYPE_NVME && Contains(svc, "NVME"));
        Json drive = nullptr;
        if (!disk.contains("open_error")) {
            try {
                if (rst) {
                    // The driver check runs once per capture, on a main object with an empty
                    // package, and every later RST disk reuses irstNew.
                    if (!irstKnown) {
                        // The driver's version decides the route, as the scan decides it.
                        TKestrelMain probe(p, PackageView(), {});
                        irstNew = probe.CheckIrstDriver() == 1;
                        irstKnown = true;
                    }
                    drive = capture::CaptureRstDrive(dev, f, irstNew, notes);
                } else if (nvme) {
                    drive = capture::CaptureNvmeDrive(dev, f, Contains(svc, "STORNVME"), notes);
                } else {
                    drive = capture::CaptureAtaDrive(dev, f, notes);
                }
            } catch (...) {
                // A driver that faults inside the call: every pass-through to this disk does.
                dev.ClosePort();
                disk["pass_through_raises"] = true;
                drive = nullptr;
                notes.push_back(Fmt("%s: a request to the drive raised an exception inside the driver", r.DevicePath));
            }
        }
        // A disk that did not open, or whose request raised an exception, still gets a drive
        // field, set to null.
        disk["drive"] = drive;
        disks.push_back(disk);
    }
    m["disks"] = disks;
    m["volumes"] = CaptureSystemVolume(p);
    // The CSMI controllers are read after all disks through the same device object, and are left
    // out when none is found.
    Json csmi = capture::CaptureCsmiControllers(dev, notes);
    if (!csmi.empty()) m["csmi_controllers"] = csmi;
    // The port is closed before the result is returned, whatever the last route left open.
    dev.ClosePort();
    if (!notes.empty()) m["capture"]["notes"] = notes;
    result.refused = guard.Refused();
    return result;
}

}  // namespace kestrel::diag
