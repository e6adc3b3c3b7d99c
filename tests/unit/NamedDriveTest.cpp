// A run touches only the drive it means: the "/T:" path and what it may be, the scan listing only
// the named disk on every route, the system-drive reading of the erase steps, the slot lists of
// each NVMe drive, the Intel RST requests the driver refuses, and the empty image.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "app/CommandLine.h"
#include "app/Entry.h"
#include "support/MachineEdits.h"
#include "support/RecordingFiles.h"
#include "support/ScanFixture.h"
#include "support/SimFixture.h"
#include "support/WorkflowRun.h"

using namespace kestrel;
using namespace kestrel::test;
using nlohmann::json;

namespace {

constexpr const char* kSataPath =
    "\\\\?\\scsi#disk&ven_&prod_kestrel_ks600_51#4&2f6a1b33&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char* kNvmeSerial = "1F2A_5012_0000_0457.";  // as the inbox driver's descriptor gives it
constexpr const char* kNvmePath =
    "\\\\?\\scsi#disk&ven_nvme&prod_kestrel_kn900_1t#5&2c6b9e2a&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

// What "/T:" may name: a physical drive by number or a disk interface path; never a UNC path in
// any of its spellings, a volume, a file or another device.
TEST(TargetPath, Forms) {
    const struct {
        const char* path;
        TargetPathKind kind;
    } cases[] = {
        {"\\\\.\\PhysicalDrive0", TargetPathKind::PhysicalDrive},
        {"\\\\.\\PhysicalDrive12", TargetPathKind::PhysicalDrive},
        {"\\\\.\\physicaldrive3", TargetPathKind::PhysicalDrive},
        {kSataPath, TargetPathKind::InterfacePath},
        {"\\\\?\\SCSI#DISK&VEN_NVME#1#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}", TargetPathKind::InterfacePath},
        {"\\\\.\\PhysicalDrive", TargetPathKind::Refused},
        {"\\\\.\\PhysicalDrive01", TargetPathKind::Refused},
        {"\\\\.\\PhysicalDrive1x", TargetPathKind::Refused},
        {"\\\\.\\PhysicalDrive-1", TargetPathKind::Refused},
        {"\\\\.\\PhysicalDrive123456", TargetPathKind::Refused},
        {"\\\\.\\PhysicalDrive1\\x", TargetPathKind::Refused},
        {"\\\\fileserver\\share", TargetPathKind::Refused},
        {"\\\\fileserver\\PhysicalDrive1", TargetPathKind::Refused},
        {"//fileserver/share", TargetPathKind::Refused},
        {"\\\\?\\UNC\\fileserver\\share", TargetPathKind::Refused},
        {"\\\\?\\unc\\fileserver\\share", TargetPathKind::Refused},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\fileserver\\share", TargetPathKind::Refused},
        {"\\\\?\\globalroot\\Device\\Harddisk0\\DR0", TargetPathKind::Refused},
        {"\\\\.\\UNC\\fileserver\\share", TargetPathKind::Refused},
        {"\\\\.\\GLOBALROOT\\Device\\Harddisk0\\DR0", TargetPathKind::Refused},
        {"\\??\\UNC\\fileserver\\share", TargetPathKind::Refused},
        {"\\\\?\\C:\\Windows\\system32\\config\\SAM", TargetPathKind::Refused},
        {"\\\\?\\Volume{6b2c7a10-0000-0000-0000-100000000000}\\", TargetPathKind::Refused},
        {"\\\\.\\C:", TargetPathKind::Refused},
        {"\\\\.\\Scsi2:", TargetPathKind::Refused},
        {"\\\\?\\", TargetPathKind::Refused},
        {"C:\\disk.img", TargetPathKind::Refused},
        {"PhysicalDrive1", TargetPathKind::Refused},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyTargetPath(c.path), c.kind) << c.path;
}

namespace {

// Storage that passes every call on and keeps the path of every open.
class OpenRecordingStorage : public IStorage {
public:
    explicit OpenRecordingStorage(IStorage& inner) : inner_(inner) {}
    DevHandle CreateFileA(const std::string& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opened_.push_back(path);
        }
        return inner_.CreateFileA(path, access, shareMode, disposition, flags);
    }
    bool DeviceIoControl(DevHandle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t& bytesReturned) override {
        return inner_.DeviceIoControl(h, code, in, inSize, out, outSize, bytesReturned);
    }
    bool CloseHandle(DevHandle h) override { return inner_.CloseHandle(h); }
    uint32_t GetLastError() override { return inner_.GetLastError(); }
    bool Opened(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(opened_.begin(), opened_.end(), path) != opened_.end();
    }

private:
    IStorage& inner_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace

// The whole start-up with a refused or unknown "/T:" path: 2, and the path is never opened; a path
// the enumeration found, in any letter case, goes on to the update.
TEST(TargetPath, StartUpChecksThePathBeforeOpeningIt) {
    PackSpec spec;
    spec.digits = OptionDigits({{4, '1'}, {20, '1'}, {27, '1'}});
    PackImage image;
    image.newFw = "KS6R0200";
    image.fwExt = "S6R0200A";
    image.model = "KESTREL KS600 512GB";
    spec.images.push_back(image);
    const auto block = BuildPackage(spec);
    const std::string unknown = "\\\\?\\scsi#disk&ven_&prod_other#9&99&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    const struct {
        const char* name;
        std::string path;
        int code;
        const char* logged;
    } cases[] = {
        {"UNC", "\\\\fileserver\\share", 2, "] : DEV_PATH \\\\fileserver\\share is not a disk path: no target"},
        {"UNC through \\\\?\\UNC", "\\\\?\\UNC\\fileserver\\share", 2, "is not a disk path: no target"},
        {"GLOBALROOT", "\\\\?\\GLOBALROOT\\Device\\Mup\\fileserver\\share", 2, "is not a disk path: no target"},
        {"an interface path no disk has", unknown, 2, "is not a disk the enumeration found: no target"},
        {"the SATA disk's path in upper case", Upper(kSataPath), 0, "] : Updater ok. iErrorLevel: 0"},
    };
    json machine = MachineFile("default.json");
    machine["disks"][0]["drive"]["restart_ms"] = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = std::make_unique<sim::SimMachine>(machine, sim::SimOptions{});
        RecordingFiles files(m->files(), "C:\\Users\\Operator\\AppData\\Local\\Temp\\KestrelLog.txt");
        OpenRecordingStorage storage(*m->platform().storage);
        Platform p = m->platform();
        p.files = &files;
        p.storage = &storage;
        EXPECT_EQ(RunKestrel(p, PackageView(block), {"/S", "/T:" + c.path}), c.code);
        EXPECT_NE(files.written.find(c.logged), std::string::npos) << files.written;
        if (c.code == 0) continue;
        EXPECT_FALSE(storage.Opened(c.path)) << "the path was opened";
        EXPECT_EQ(files.written.find("SCAN: 0"), std::string::npos) << "no scan";
        EXPECT_TRUE(m->ui().Boxes().empty());
    }
}

// A "/T:" run lists the named disk alone, whichever route it takes and whichever other drive the
// machine holds: by its interface path (any letter case) or by the number the physical drive path
// opens. A path that names no listed disk lists nothing.
TEST(NamedDisk, EveryRouteListsOnlyTheNamedDisk) {
    const struct {
        const char* machine;
        std::string devPath;
        std::vector<std::string> serials;
    } cases[] = {
        {"nvme-inbox.json", kSataPath, {"KS6A26130000123"}},
        {"nvme-inbox.json", kNvmePath, {kNvmeSerial}},
        {"nvme-inbox.json", Upper(kNvmePath), {kNvmeSerial}},
        {"nvme-inbox.json", "\\\\.\\PhysicalDrive0", {"KS6A26130000123"}},
        {"nvme-inbox.json", "\\\\.\\PhysicalDrive1", {kNvmeSerial}},
        {"nvme-inbox.json", "\\\\.\\PhysicalDrive5", {}},
        {"nvme-inbox.json", "", {"KS6A26130000123", kNvmeSerial}},
        {"rst15-nvme.json", "\\\\.\\PhysicalDrive0", {"KN9A26130000457"}},
        {"rst15-nvme.json", "\\\\.\\PhysicalDrive3", {}},
        {"rst13-nvme.json", "\\\\.\\PhysicalDrive3", {}},
        {"two-sata.json", "\\\\.\\PhysicalDrive2", {"KS6A26130000456"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.devPath);
        ScanBench b(std::string(c.machine));
        b.main->DEV_PATH = c.devPath;
        const int32_t n = b.main->ScanSSDDrive(0);
        std::vector<std::string> serials;
        for (int32_t i = 0; i < n; ++i) serials.push_back(KESTREL_FIELD(b.main->m_DevInfo[static_cast<size_t>(i)], szSerial));
        EXPECT_EQ(serials, c.serials) << b.Log();
    }
}

// Where the machine does not tell which disk Windows runs from, an erase takes the drive for the
// system drive and says why; the scan itself flags only what it knows.
TEST(EraseGuard, ReadsUnknownAsTheSystemDrive) {
    const auto volumeOn = [](int number) {
        return [number](json& m) { m["volumes"] = {{{"path", "\\\\.\\C:"}, {"device_number", number}}}; };
    };
    const struct {
        const char* name;
        const char* machine;
        std::function<void(json&)> edit;
        int32_t kind;
        size_t element;
        int scanFlag;  // the element's bIsSystemDrive after the scan
        bool refused;
        const char* why;  // the log line ("" : none)
    } cases[] = {
        {"the system drive", "default.json", nullptr, 0, 0, 1, true, "System drive check: this drive holds the system volume"},
        {"another disk holds the system volume", "default.json", volumeOn(7), 0, 0, 0, false, ""},
        {"the system volume's disk cannot be queried", "system-volume-unqueried.json", nullptr, 0, 0, 0, true,
         "System drive check: the disk of the system volume \\\\.\\C: cannot be queried, every drive is taken as possibly the "
         "system drive"},
        {"this drive's disk cannot be queried", "default.json",
         [volumeOn](json& m) {
             volumeOn(7)(m);
             m["disks"][0]["device_number"] = nullptr;
         },
         0, 0, 0, true, "cannot be queried, it is taken as possibly the system drive"},
        {"CSMI drive on the system disk's controller port", "csmi-raid.json", nullptr, 1, 1, 0, true,
         "System drive check: the system disk sits on SCSI port 3, the controller port of this drive"},
        {"CSMI drive, the system disk not in the disk list", "csmi-raid.json", volumeOn(9), 1, 0, 0, true,
         "System drive check: the system disk (number 9) is not in the disk list"},
        {"CSMI drive, the system disk on another controller's port", "csmi-raid.json",
         [](json& m) { m["disks"][0]["scsi_address"]["port"] = 1; }, 1, 1, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json machine = MachineFile(c.machine);
        if (c.edit) c.edit(machine);
        ScanBench b(machine);
        b.main->gScanType = c.kind;
        ASSERT_GT(b.main->ScanSSDDrive(c.kind), static_cast<int32_t>(c.element));
        const DEV_INFO d = b.main->m_DevInfo[c.element];
        EXPECT_EQ(d.bIsSystemDrive, c.scanFlag);
        b.ClearLog();
        EXPECT_EQ(b.main->EraseMayHitSystemDrive(d), c.refused);
        if (*c.why) {
            EXPECT_NE(b.Log().find(c.why), std::string::npos) << b.Log();
        }
    }
}

// Each NVMe drive keeps its own slot lists: selecting a drive shows its slots, not those of the
// drive scanned last; an ATA drive has none.
TEST(SlotLists, BelongToTheirDrive) {
    json machine = MachineFile("nvme-inbox.json");
    AddDiskLike(machine, 1, "000100", 1, 2, "KN9A26130000999",
                {{"revision", "KN9R0250"}, {"slot_count", 2}, {"slot_revisions", {"KN9R0100", "KN9R0250"}}});
    ScanBench b(machine);
    TKestrelMain& w = *b.main;
    w.gCount = w.ScanSSDDrive(0);
    ASSERT_EQ(w.gCount, 3);
    // The drive list holds every drive (no package: none is eligible, all are listed).
    w.RefreshComboBox();
    ASSERT_EQ(w.cboDrives.ItemCount(), 3);
    const std::vector<std::string> expected[] = {
        {},
        {"Default", "1. KN9R0100", "2. KN9R0200", "3. NA"},
        {"Default", "1. KN9R0100", "2. KN9R0250"},
    };
    for (int pos : {1, 0, 2, 1}) {
        w.cboDrives.SetItemIndex(pos);
        w.cboDrivesChange();
        const size_t idx = static_cast<size_t>(w.iItemDrive[static_cast<size_t>(pos)]);
        EXPECT_EQ(w.cboFwSlot.Items(), expected[idx]) << "list position " << pos;
        EXPECT_EQ(w.cboCommitAction.ItemCount(), expected[idx].empty() ? 0 : 4);
    }
}

// Intel RST requests that the driver refuses in the request's ReturnCode while DeviceIoControl
// succeeds read nothing: no blank drive is listed, and an old driver's drive is still found through
// the inbox request.
TEST(IrstReturnCode, ARefusedRequestReadsNothing) {
    const json refuse = {{"faults", json::array({{{"request", "admin"}, {"srb_return_code", 1}}})}};
    const struct {
        const char* name;
        const char* machine;
        json drive;  // merged into the NVMe drive
        std::vector<std::string> elements;
    } cases[] = {
        {"driver 15.9: the drive is not listed", "rst15-nvme.json", refuse, {}},
        {"driver 13.2 that knows the Intel requests: the inbox request finds the drive", "rst13-nvme.json",
         json{{"rst", {{"intel_requests", true}}}, {"faults", refuse["faults"]}},
         {"nvme-rst-old order=0 scsi=2-1-0-0 bus=8 flags=1101 sys=1 existed=1 | KESTREL KN900 1TB | KN9R0200 | 1F2A_5012_0000_0457. | "
          "KN9R0200 |  | KESTREL KN900 1TB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json machine = MachineFile(c.machine);
        machine["disks"][0]["drive"].merge_patch(c.drive);
        ScanBench b(machine);
        const int32_t n = b.main->ScanSSDDrive(0);
        std::vector<std::string> got;
        for (int32_t i = 0; i < n; ++i) got.push_back(Describe(b.main->m_DevInfo[static_cast<size_t>(i)]));
        EXPECT_EQ(got, c.elements) << b.Log();
        EXPECT_NE(b.Log().find("Identify_irst - SRB ReturnCode 1h: the driver refused the request, nothing was read"), std::string::npos);
        EXPECT_EQ(b.Log().find("IRST NG"), std::string::npos) << "no blank identity is taken";
    }
}

// The boot-time road never writes an empty FW.bin, whatever hands it an empty image.
TEST(EmptyImage, BootTimeRoadWritesNothing) {
    PackSpec spec;
    spec.digits = OptionDigits({{4, '1'}});
    PackImage image;
    image.newFw = "KS6R0200";
    image.fwExt = "S6R0200A";
    image.model = "KESTREL KS600 512GB";
    spec.images.push_back(image);
    const auto block = BuildPackage(spec);
    auto m = MakeMachine();
    TKestrelMain w(m->platform(), PackageView(block), {});
    ASSERT_TRUE(w.InitPackageOptions());
    w.iErrorLevel = exitcode::kStartupOrDeclined;
    w.gCount = 1;
    w.iBinSize = 0;
    TAtaDevice device(m->platform());
    w.BootTimeRoad(device, 0, "KS6R0200", "S6R0200A");
    EXPECT_EQ(w.iErrorLevel, exitcode::kNoFirmware);
    EXPECT_TRUE(m->ui().QuitRequested());
    EXPECT_FALSE(m->files().ReadWholeFile("C:\\Windows\\system32\\FW.bin").has_value());
    EXPECT_TRUE(m->ui().Boxes().empty()) << "no reboot question";
    EXPECT_TRUE(m->system().ExitRequests().empty());
}
