// The update workflow writes only to the drive the run means: no erase of the system drive, a
// deployment's named disk or none, the drive being updated while the user moves the selection, the
// flash mode and the slot lists of each drive, the CSMI drive the after-preformat erase goes to,
// and an empty image refused. These run the flash thread: they belong to the threaded suite.
#include <gtest/gtest.h>

#include "support/MachineEdits.h"
#include "support/ScanFixture.h"
#include "support/DefaultSata.h"
#include "support/WorkflowRun.h"

using namespace kestrel;
using namespace kestrel::test;
using nlohmann::json;

namespace {

constexpr const char* kSata = "KS6A26130000123";
constexpr const char* kSata2 = "KS6A26130000456";
constexpr const char* kNvme = "KN9A26130000457";
constexpr const char* kSataInstance = "SCSI\\Disk&Ven_&Prod_KESTREL_KS600_51\\4&2F6A1B33&0&000000";
constexpr const char* kNvmePath =
    "\\\\?\\scsi#disk&ven_nvme&prod_kestrel_kn900_1t#5&2c6b9e2a&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// A machine file with its drives (by disk index) patched and the rest merged.
json Machine(const char* file, const std::vector<std::pair<size_t, json>>& drives = {}, const json& rest = json::object()) {
    json m = MachineFile(file);
    for (const auto& [i, d] : drives) m["disks"][i]["drive"].merge_patch(d);
    m.merge_patch(rest);
    return m;
}

// Erase commands a drive carried out, as the state folder keeps them.
int StateErases(const std::filesystem::path& state, const std::string& serial) {
    std::ifstream in(state / "drives.json");
    const auto j = json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains(serial) || !j[serial].contains("erases")) return 0;
    return j[serial]["erases"].get<int>();
}

PackImage Img(const char* newFw, const char* fwExt, const char* model, const char* fits) {
    PackImage im;
    im.newFw = newFw;
    im.fwExt = fwExt;
    im.model = model;
    im.fits = {fits};
    return im;
}

// Option digits: bReBoot, bNFlashAuto and bWindowsFlash, plus the given ones.
std::string Digits(std::initializer_list<std::pair<int, char>> more = {}) {
    std::string d = OptionDigits({{4, '1'}, {15, '1'}, {27, '1'}});
    for (auto [pos, c] : more) d[static_cast<size_t>(pos - 2)] = c;
    return d;
}

// One image for the SATA drives (KS600 512GB) and, unless sataOnly, one for the NVMe drive.
std::vector<uint8_t> Package(const std::string& digits, bool sataOnly = false, int8_t flashMode = 0) {
    PackSpec spec;
    spec.digits = digits;
    spec.flashMode = flashMode;
    spec.images.push_back(Img("KS6R0200", "S6R0200A", "KESTREL KS600 512GB", "KESTREL KS600*"));
    if (!sataOnly) spec.images.push_back(Img("KN9R0300", "", "KESTREL KN900 1TB", "KESTREL KN900*"));
    return BuildPackage(spec);
}

// Selects the listed drive whose serial number (or, for an NVMe drive, interface path) is `which`.
void Select(TKestrelMain& w, const std::string& which) {
    for (int pos = 0; pos < w.cboDrives.ItemCount(); ++pos) {
        const DEV_INFO& d = w.m_DevInfo[static_cast<size_t>(w.iItemDrive[static_cast<size_t>(pos)])];
        if (KESTREL_FIELD(d, szSerial) == which || KESTREL_FIELD(d, DevicePath) == which) {
            w.cboDrives.SetItemIndex(pos);
            w.cboDrivesChange();
            return;
        }
    }
    ADD_FAILURE() << "no listed drive " << which;
}

}  // namespace

// No erase reaches the drive Windows runs from, or a drive the machine cannot tell apart from it:
// the boot-drive text, 3, and no erase command. A drive known not to be it is erased.
TEST(EraseRoads, NeverTheSystemDrive) {
    const json unqueried = MachineFile("system-volume-unqueried.json");
    const struct {
        const char* name;
        json machine;
        std::string digits;
        std::vector<std::string> args;
        int code;
        int erases;
        const char* line;
    } cases[] = {
        {"erase-all of the system drive", json::object(), Digits(), {"/S", "/ERASE"}, 3, 0,
         "] : System drive check: this drive holds the system volume\r\n"},
        {"erase-all where the system volume's disk is unknown", unqueried, Digits(), {"/S", "/ERASE"}, 3, 0,
         "cannot be queried, every drive is taken as possibly the system drive"},
        {"erase-all of another drive", kNotSystem, Digits(), {"/S", "/ERASE"}, 0, 1, "] : EraseAll START\r\n"},
        {"before-preformat alone on the system drive", json::object(), Digits({{23, '1'}}), {"/S"}, 3, 0,
         "] : System drive check: this drive holds the system volume\r\n"},
        {"after-preformat where the system volume's disk is unknown", unqueried, Digits({{22, '1'}}), {"/S"}, 3, 0,
         "cannot be queried, every drive is taken as possibly the system drive"},
    };
    StateDir state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        const RunResult r = RunUpdate(Package(c.digits, true), c.machine, state.path(), c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(StateErases(state.path(), kSata), c.erases);
        EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
        if (c.code == 3) {
            EXPECT_NE(r.log.find("] : Because this tool contains erase function and the SSD you selected is primary boot drive.\r\n"),
                      std::string::npos);
            EXPECT_TRUE(r.m->ui().ShutdownBlockCalls().empty()) << "no erase or download job ran";
            EXPECT_EQ(StateRevision(state.path(), kSata), "");
        }
    }
}

// A deployment run that names a disk updates that disk and no other, on a machine where a SATA
// and an NVMe drive are both eligible; naming no listed disk finds nothing (3).
TEST(DeploymentTarget, OnlyTheNamedDiskChanges) {
    const struct {
        const char* name;
        std::string path;
        int code;
        const char* sata;  // revisions afterwards ("": never written)
        const char* nvme;
    } cases[] = {
        {"the SATA disk by interface path", kSataPath, 0, "KS6R0200", ""},
        {"the SATA disk by number", "\\\\.\\PhysicalDrive0", 0, "KS6R0200", ""},
        {"the NVMe disk by interface path", kNvmePath, 0, "", "KN9R0300"},
        {"the NVMe disk by number", "\\\\.\\PhysicalDrive1", 0, "", "KN9R0300"},
    };
    const auto block = Package(Digits({{20, '1'}}));
    StateDir state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        const RunResult r = RunUpdate(block, Machine("nvme-inbox.json", {{0, {{"restart_ms", 1000}}}}), state.path(), {"/S", "/T:" + c.path});
        EXPECT_EQ(r.code, c.code) << r.log;
        EXPECT_EQ(r.w->gCount, 1);
        EXPECT_EQ(StateRevision(state.path(), kSata), c.sata);
        EXPECT_EQ(StateRevision(state.path(), kNvme), c.nvme);
    }
}

// A selection change from the window during the download is ignored: the download finishes on the
// drive it started on, and the rescan confirms that drive. The automatic run still walks its drives.
TEST(UserDuringJob, SelectionChangeDuringTheDownloadIsIgnored) {
    const json latency = {{"latency_us", 200000}, {"restart_ms", 1000}};
    const json machine = Machine("two-sata.json", {{0, latency}, {1, latency}}, kNotSystem);
    const struct {
        const char* name;
        std::string digits;
        Entry entry;
        const char* first;  // revisions afterwards
        const char* second;
    } cases[] = {
        {"one update from the window", Digits({{2, '1'}}), Entry::Click, "", "KS6R0200"},
        {"the automatic run", Digits({{2, '1'}, {5, '1'}}), Entry::Auto, "KS6R0200", "KS6R0200"},
    };
    StateDir state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        const RunResult r = RunUpdate(Package(c.digits, true), machine, state.path(), {}, {}, c.entry,
                                      [](TKestrelMain& w, sim::SimMachine& m) {
                                          w.FormShow();
                                          m.ui().SetMainWindowVisible(true);
                                          // While the bar moves, the list lies under the status
                                          // line, so a person's choice does not reach it; what
                                          // another program sends to it does, and must be ignored
                                          // too. Six seconds into the run, again.
                                          m.ui().SetUserActions({"progress:10:send:cboDrives:0", "at:6000:send:cboDrives:1"});
                                      });
        EXPECT_EQ(r.code, 0) << r.log;
        EXPECT_EQ(StateRevision(state.path(), kSata), c.first);
        EXPECT_EQ(StateRevision(state.path(), kSata2), c.second);
        const size_t ignored = r.log.find("] : cboDrives: item 0 not selected, an update is running\r\n");
        EXPECT_NE(ignored, std::string::npos) << r.log;
        EXPECT_LT(ignored, r.log.find("] : ATACMD_RET: ")) << "the user acted during the first download";
        EXPECT_NE(r.log.find("] : cboDrives: item 1 not selected, an update is running\r\n"), std::string::npos);
        EXPECT_NE(r.log.find("] : SN1: KS6A26130000456      | KS6A26130000456     \r\n"), std::string::npos);
        EXPECT_NE(r.log.find("] : FW_CMP_2:(0) S6R0200A | S6R0200A \r\n"), std::string::npos);
        EXPECT_EQ(r.w->sCurSerial.rfind(kSata2, 0), 0u) << r.w->sCurSerial;
        EXPECT_EQ(r.w->cboDrives.ItemIndex(), 1) << "the list shows the drive being updated";
    }
}

// The SMI family's flash mode is chosen for its drive alone: in an automatic run a later drive that
// needs the closing command still gets it, and takes its image.
TEST(FlashMode, SmiModeStaysWithItsDrive) {
    const json machine = Machine("two-sata.json", {{0, {{"def", "G6R0100A"}, {"activate_after_download", true}, {"restart_ms", 1000}}},
                                                   {1, {{"restart_ms", 1000}}}});
    StateDir state;
    const RunResult r = RunUpdate(Package(Digits({{2, '1'}, {5, '1'}}), true), machine, state.path(), {"/S"}, {}, Entry::Auto);
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(StateRevision(state.path(), kSata), "KS6R0200");
    EXPECT_EQ(StateRevision(state.path(), kSata2), "KS6R0200");
    EXPECT_NE(r.log.find("] : SMI - iFlashMode=mode3 (1)\r\n"), std::string::npos);
    EXPECT_NE(r.log.find("] : iFlashMode=0,DEFA=S6R0100 [1st digit:S]\r\n"), std::string::npos) << "the second drive's own mode";
    EXPECT_EQ(r.w->iFlashMode, 0);
}

// On a CSMI controller with two SATA drives, the after-preformat erase goes to the drive that was
// flashed: the rescan gives the fresh device object that drive's phy, port and SAS address again.
TEST(CsmiRescan, AfterPreformatErasesTheFlashedDrive) {
    json machine = MachineFile("csmi-raid.json");
    machine["disks"][0]["scsi_address"]["port"] = 1;  // the system disk on another controller
    PackSpec spec;
    spec.digits = Digits({{22, '1'}});
    spec.images.push_back(Img("KS6R0200", "", "KESTREL KS600 1TB", "KESTREL KS600*"));
    StateDir state;
    const RunResult r = RunUpdate(BuildPackage(spec), machine, state.path(), {"/S"}, {}, Entry::Click, [](TKestrelMain& w, sim::SimMachine&) {
        w.gScanType = 1;
        w.gCount = w.ScanSSDDrive(1);
        w.RefreshComboBox();
        Select(w, "KS6A26130000202");
    });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(StateRevision(state.path(), "KS6A26130000202"), "KS6R0200");
    EXPECT_EQ(StateErases(state.path(), "KS6A26130000202"), 1);
    EXPECT_EQ(StateErases(state.path(), "KS6A26130000201"), 0);
    EXPECT_NE(r.log.find("<Flash Timer> End of Preformat"), std::string::npos);
}

// A package image of size 0 is refused at loading with 4: nothing goes to the drive, and the
// boot-time road writes no FW.bin.
TEST(EmptyImage, RefusedAtLoading) {
    const struct {
        const char* name;
        std::string digits;
        int8_t flashMode;
    } cases[] = {
        {"flash from Windows, data commands only", Digits(), 1},
        {"flash from Windows, with the closing command", Digits(), 0},
        {"boot-time road", OptionDigits({{4, '1'}}), 0},
    };
    StateDir state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        auto block = Package(c.digits, true, c.flashMode);
        const std::string zero = "0000000000";
        std::copy(zero.begin(), zero.end(), block.begin() + pkg::kBinSize + pkg::kNumValueOffset);
        const RunResult r = RunUpdate(block, Machine("default.json", {{0, {{"activate_after_download", true}}}}), state.path(), {"/S"},
                                      {"no"});
        EXPECT_EQ(r.code, exitcode::kNoFirmware);
        EXPECT_NE(r.log.find("] : Image 0 cannot be loaded: BIN_START 0, BIN_SIZE 0 (empty: nothing to install)\r\n"), std::string::npos)
            << r.log;
        EXPECT_TRUE(r.m->ui().ShutdownBlockCalls().empty()) << "no download ran";
        EXPECT_EQ(r.log.find("Flash finished"), std::string::npos);
        EXPECT_FALSE(r.m->files().ReadWholeFile("C:\\Windows\\system32\\FW.bin").has_value());
    }
}

// The slot of an NVMe update comes from the selected drive's own slots, not from the drive scanned
// last; a drive whose slots could not be read is not flashed (no request for slot 0).
TEST(NvmeSlots, TheSelectedDrivesOwn) {
    json twoNvme = MachineFile("nvme-inbox.json");
    // Slot 1 is read-only, slot 2 runs: the only slot the second drive offers for the image is its slot 1.
    AddDiskLike(twoNvme, 1, "000100", 1, 2, "KN9A26130000999",
                {{"revision", "KN9R0250"}, {"slot_count", 2}, {"slot_revisions", {"KN9R0100", "KN9R0250"}}});
    json rst = MachineFile("rst15-nvme.json");
    rst["disks"][0]["drive"]["faults"] = {{{"request", "admin"}, {"opcode", 2}, {"win_error", 1117}}};
    const struct {
        const char* name;
        json machine;
        int code;
        std::string select;
        const char* revision;  // of drive KN9A26130000457 afterwards
        const char* line;
    } cases[] = {
        {"the first of two NVMe drives", twoNvme, 0, kNvmePath, "KN9R0300", "] :  tMFThdParam.iNvmeFwSlot: 3\r\n"},
        {"slot log unreadable", rst, 1, kNvme, "",
         "] : The firmware slots of this drive could not be read: no slot to download to, nothing is sent\r\n"},
    };
    PackSpec spec;
    spec.digits = OptionDigits({{4, '1'}, {27, '1'}});
    spec.images.push_back(Img("KN9R0300", "", "KESTREL KN900 1TB", "KESTREL KN900*"));
    const auto block = BuildPackage(spec);
    StateDir state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        const RunResult r = RunUpdate(block, c.machine, state.path(), {"/S"}, {}, Entry::Click,
                                      [&c](TKestrelMain& w, sim::SimMachine&) { Select(w, c.select); });
        EXPECT_EQ(r.code, c.code) << r.log;
        EXPECT_EQ(StateRevision(state.path(), kNvme), c.revision);
        EXPECT_EQ(StateRevision(state.path(), "KN9A26130000999"), "");
        EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
        if (c.code != 0) {
            EXPECT_TRUE(r.m->ui().ShutdownBlockCalls().empty()) << "nothing was sent";
        }
    }
}

// After a successful update the disk device is removed and the controllers re-enumerated only for a
// drive that is not the system drive, outside deployment runs, and when no rescan confirmed it.
TEST(AfterFlash, DiskRemovalConditions) {
    const struct {
        const char* name;
        json machine;
        std::string digits;
        std::vector<std::string> args;
        bool removed;
    } cases[] = {
        {"no rescan ran, not the system drive", kNotSystem, OptionDigits({{15, '1'}, {27, '1'}}), {"/S"}, true},
        {"the system drive", json::object(), OptionDigits({{15, '1'}, {27, '1'}}), {"/S"}, false},
        {"a deployment run", kNotSystem, OptionDigits({{15, '1'}, {20, '1'}, {27, '1'}}), {"/S", std::string("/T:") + kSataPath}, false},
        {"the rescan confirmed the drive", kNotSystem, OptionDigits({{2, '1'}, {4, '1'}, {15, '1'}, {27, '1'}}), {"/S"}, false},
    };
    StateDir state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        json machine = c.machine;
        machine["disks"] = MachineFile("default.json")["disks"];
        machine["disks"][0]["drive"]["restart_ms"] = 1000;
        const RunResult r = RunUpdate(Package(c.digits, true), machine, state.path(), c.args);
        EXPECT_EQ(r.code, 0) << r.log;
        const auto& removed = r.m->deviceTree().Removed();
        EXPECT_EQ(std::count(removed.begin(), removed.end(), kSataInstance), c.removed ? 1 : 0);
        EXPECT_EQ(r.log.find("After flash , start to get new infos 1") != std::string::npos, c.removed);
        if (c.digits[4 - 2] == '1') {
            EXPECT_NE(r.log.find("] : FW_CMP_2:(0) S6R0200A | S6R0200A \r\n"), std::string::npos) << "confirmed by the rescan";
        }
    }
}
