// What an update reports: success only when the drive shows the new firmware, and a run that ends
// with its questions answered and its traces written before the machine restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/Entry.h"
#include "platform/wire/Ata.h"
#include "platform/wire/StorageQuery.h"
#include "support/ForwardingSystem.h"
#include "support/Format.h"
#include "support/ResultRecords.h"
#include "support/RecordingFiles.h"
#include "support/ScanFixture.h"
#include "support/DefaultSata.h"
#include "support/WorkflowRun.h"
#include "support/ZipReader.h"

using namespace kestrel;
using namespace kestrel::test;
using nlohmann::json;

namespace {

constexpr const char* kNvmeSerial = "KN9A26130000457";
constexpr const char* kFwKey = "SOFTWARE\\WOW6432Node\\Halvard\\Corvane\\TargetDevice\\";
constexpr const char* kArchive = "C:\\Users\\Operator\\AppData\\Local\\KestrelLog.zip";

std::vector<uint8_t> SataPackage(const std::string& digits, int8_t visual = 0, const std::string& installsExt = "") {
    PackSpec spec;
    spec.digits = digits;
    spec.visual = visual;
    PackImage im;
    im.newFw = "KS6R0200";
    im.fwExt = "S6R0200A";
    im.model = kSataModel;
    im.imageExt = installsExt;
    spec.images.push_back(im);
    return BuildPackage(spec);
}

std::optional<std::string> FwVersionKey(sim::SimMachine& m) {
    const auto v = m.registry().Get(kFwKey, "FWVersion");
    if (!v) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(v->data.data()), strnlen(reinterpret_cast<const char*>(v->data.data()), v->data.size()));
}

}  // namespace

// A SATA drive that took the image and restarted is found again by its serial number; only the
// revision it then runs decides. A drive back on its old firmware fails the update everywhere: exit
// 1, "Flash Fail !", no "Flash finished !", no result key naming the new revision.
TEST(UpdateVerdict, SataDriveMustRunTheNewFirmwareAfterItsRestart) {
    struct Case {
        const char* name;
        json drive;
        int8_t visual;
        std::vector<std::string> args, answers;
        const char* installsExt;  // "" : the package's
        int code;
        const char* revision;  // in the state folder afterwards
        std::vector<std::string> has, lacks;
        const char* box;       // the one box's text ("" : none)
        const char* key;       // the style-20 FWVersion ("" : absent)
    };
    const json old = {{"restart_ms", 1000}, {"keeps_old_firmware", true}};
    const char* const error = "ERROR: THE DRIVE RUNS FIRMWARE KS6R0100, NOT KS6R0200";
    const Case cases[] = {
        {"back on its old firmware, silent", old, 0, {"/S"}, {}, "", 1, "KS6R0100",
         {"] : ATACMD_RET: 0x0 ", "] : FW_CMP_1:(-1) KS6R0100 | KS6R0200 \r\n", Fmt("] : %s\r\n", error), "Flash Fail ! "},
         {"Flash finished", "FW_CMP_2"}, "", ""},
        {"back on its old firmware, managed style", old, 20, {}, {}, "", 1, "KS6R0100", {error}, {"Flash finished"}, "", ""},
        {"back on its old firmware, in the window", old, 0, {}, {"ok"}, "", 1, "KS6R0100", {error}, {"Flash finished"},
         "(M)  0-0-0-0 KESTREL KS600 512GB KS6R0100 Flash Fail ! ERROR: THE DRIVE RUNS FIRMWARE KS6R0100, NOT KS6R0200", ""},
        {"only the derived extended revision differs: a warning", {{"restart_ms", 1000}}, 0, {"/S"}, {}, "S6R0200B", 0, "KS6R0200",
         {"] : FW_CMP_2:(1) S6R0200B | S6R0200A \r\n", "] : Warning: the drive runs KS6R0200 but its extended revision S6R0200B is not S6R0200A\r\n",
          "] : Flash finished \r\n"},
         {"Flash Fail"}, "", ""},
        {"the new firmware confirmed, managed style", {{"restart_ms", 1000}}, 20, {}, {}, "", 0, "KS6R0200",
         {"] : FW_CMP_1:(0) KS6R0200 | KS6R0200 \r\n", "] : Flash finished \r\n"}, {"Flash Fail"}, "", "KS6R0200"},
        {"no restart (password-locked): pending, a success", {{"security", 2}}, 0, {"/S"}, {}, "", 0, "",
         {"] : The drive takes the new firmware at its next power cycle: the update is pending, not read back\r\n",
          "] : Flash finished \r\n"},
         {"SCAN DEVICES"}, "", ""},
    };
    StateDir state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        const RunResult r = RunUpdate(SataPackage(UpdateDigits(), c.visual, c.installsExt), SataMachine(c.drive), state.path(), c.args, c.answers);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(StateRevision(state.path(), kSataSerial), c.revision);
        for (const auto& s : c.has) EXPECT_NE(r.log.find(s), std::string::npos) << "missing: " << s << "\n" << r.log;
        for (const auto& s : c.lacks) EXPECT_EQ(r.log.find(s), std::string::npos) << "unexpected: " << s;
        const auto& boxes = r.m->ui().Boxes();
        if (*c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, c.box);
            EXPECT_EQ(boxes[0].title, "Information");
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        const auto key = FwVersionKey(*r.m);
        if (*c.key) {
            EXPECT_EQ(key, std::optional<std::string>(c.key));
        } else {
            EXPECT_FALSE(key.has_value()) << *key;
        }
    }
}

// An NVMe drive is not scanned again: after an activation that answered 0 its revision is read back
// through a fresh identify, over the route it was updated by. 32 (runs after the next reset) stays a
// success, pending.
TEST(UpdateVerdict, NvmeRevisionIsReadBackAfterAnActivationThatAnswered0) {
    const json rst = MachineFile("rst15-nvme.json");
    json inbox = sim::SimMachine::ParseDescription(sim::DefaultMachineJson());
    for (auto& d : inbox["disks"])
        if (d.value("bus_type", 0) == 17)
            d["drive"] = {{"kind", "nvme"}, {"model", "KESTREL KN900 1TB"}, {"serial", kNvmeSerial}, {"revision", "KN9R0200"},
                          {"slot_count", 3}, {"slot_revisions", {"KN9R0100", "KN9R0200", ""}}, {"active_slot", 2}};
    const auto with = [](json m, const json& drive) {
        for (auto& d : m["disks"])
            if (d.contains("drive") && d["drive"].value("kind", "") == "nvme") d["drive"].merge_patch(drive);
        return m;
    };
    const json keeps = {{"keeps_old_firmware", true}};
    const char* const error = "ERROR: THE DRIVE RUNS FIRMWARE KN9R0200, NOT KN9R0300";
    struct N {
        const char* name;
        json machine;
        int code;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {"inbox driver, the new firmware runs", inbox, 0, {"] : Revision read-back: the drive runs KN9R0300, the target is KN9R0300\r\n",
                                                           "] : Flash finished \r\n"}, {"Flash Fail"}},
        {"inbox driver, the drive keeps its old firmware", with(inbox, keeps), 1,
         {"] : Revision read-back: the drive runs KN9R0200, the target is KN9R0300\r\n", error}, {"Flash finished"}},
        {"inbox driver, its identify fails: the running slot's revision", with(inbox, {{"faults", {{{"request", "identify"}, {"win_error", 1}}}}}),
         0, {"] : Revision read-back: the identify failed; slot 3 runs KN9R0300\r\n", "] : Flash finished \r\n"}, {}},
        {"inbox driver, its identify fails and the running slot is the old one",
         with(inbox, {{"keeps_old_firmware", true}, {"faults", {{{"request", "identify"}, {"win_error", 1}}}}}), 1,
         {"] : Revision read-back: the identify failed; slot 2 runs KN9R0200\r\n", error}, {"Flash finished"}},
        {"inbox driver, activation needs a reset: pending", with(inbox, {{"keeps_old_firmware", true}, {"activate_return_code", 32}}), 0,
         {"] : The new firmware runs after the next reset: the update is pending, not read back\r\n", "] : Flash finished \r\n"},
         {"Revision read-back"}},
        {"Intel RST, the new firmware runs", rst, 0, {"] : Revision read-back: the drive runs KN9R0300, the target is KN9R0300\r\n"}, {}},
        {"Intel RST, the drive keeps its old firmware", with(rst, keeps), 1, {error}, {"Flash finished"}},
    };
    PackSpec spec;
    spec.digits = OptionDigits({{4, '1'}, {27, '1'}});
    PackImage im;
    im.newFw = "KN9R0300";
    im.model = "KESTREL KN900 1TB";
    im.fits = {"KESTREL KN900*"};
    spec.images.push_back(im);
    const auto block = BuildPackage(spec);
    StateDir state;
    for (const N& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        const RunResult r = RunUpdate(block, c.machine, state.path(), {"/S"});
        EXPECT_EQ(r.code, c.code);
        for (const auto& h : c.has) EXPECT_NE(r.log.find(h), std::string::npos) << h << "\n" << r.log;
        for (const auto& h : c.lacks) EXPECT_EQ(r.log.find(h), std::string::npos) << h;
    }
}

namespace {

// A disk whose answers a test scripts: absent (it does not open, open handles fail) while absent()
// says so, and refusing the requests refuse() names, as a drive that drops off the bus again or a
// driver that stops answering would.
class ScriptedDisk : public sim::SimStorageDevice {
public:
    ScriptedDisk(std::shared_ptr<sim::SimStorageDevice> inner, std::function<bool()> absent, std::function<bool(uint32_t)> refuse = {})
        : inner_(std::move(inner)), absent_(std::move(absent)), refuse_(std::move(refuse)) {}
    uint32_t OpenError() override { return absent_() ? 2 : inner_->OpenError(); }
    uint32_t Ioctl(uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize, uint32_t& returned) override {
        returned = 0;
        if (absent_()) return 1167;  // ERROR_DEVICE_NOT_CONNECTED
        if (refuse_ && refuse_(code)) return 1;  // ERROR_INVALID_FUNCTION
        return inner_->Ioctl(code, in, inSize, out, outSize, returned);
    }

private:
    std::shared_ptr<sim::SimStorageDevice> inner_;
    std::function<bool()> absent_;
    std::function<bool(uint32_t)> refuse_;
};

// How often a text occurs in the run's debug log so far.
size_t LogCount(sim::SimFiles& files, const std::string& text) {
    const std::string log = files.ReadWholeFile(kWorkflowLog).value_or("");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

void ScriptDisk(sim::SimMachine& m, const std::string& path, const std::string& physical, std::function<bool()> absent,
                std::function<bool(uint32_t)> refuse = {}) {
    auto disk = std::make_shared<ScriptedDisk>(m.storage().Find(path), std::move(absent), std::move(refuse));
    m.storage().Attach(path, disk);
    m.storage().Attach(physical, disk);
}

}  // namespace

// The first pass misses the drive while it restarts, the second finds it with the new firmware,
// and the pass after the bus rescan misses it again: that is told, and an after-preformat that was
// asked for (and could not run) fails the update.
TEST(UpdateVerdict, ADriveTheLastPassMissesFailsARequestedAfterPreformat) {
    struct Case {
        const char* name;
        std::string digits;
        int code;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {"after-preformat requested", UpdateDigits({{22, '1'}}), 1,
         {"] : The drive an earlier scan pass found is missing from the last pass, after the bus rescan\r\n",
          "] : APF_ERROR: the drive was not found again for the after-preformat\r\n", "] : Exit iErrorLevel: 1\r\n"},
         {"Preformat start", "Flash finished"}},
        {"no after-preformat: a success, told", UpdateDigits(), 0,
         {"] : The drive an earlier scan pass found is missing from the last pass, after the bus rescan\r\n", "] : Flash finished \r\n"},
         {"APF_ERROR"}},
    };
    StateDir state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        const RunResult r = RunUpdate(SataPackage(c.digits), SataMachine({{"restart_ms", 1000}}, kNotSystem), state.path(), {"/S"}, {},
                                      Entry::Click, [](TKestrelMain&, sim::SimMachine& m) {
                                          // Missing in the first pass and in the one after the bus rescan.
                                          ScriptDisk(m, kSataPath, "\\\\.\\PhysicalDrive0", [&m] {
                                              const size_t pass = LogCount(m.files(), "] : SCAN DEVICES");
                                              return pass == 1 || pass == 3;
                                          });
                                      });
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(StateRevision(state.path(), kSataSerial), "KS6R0200");
        for (const auto& s : c.has) EXPECT_NE(r.log.find(s), std::string::npos) << "missing: " << s << "\n" << r.log;
        for (const auto& s : c.lacks) EXPECT_EQ(r.log.find(s), std::string::npos) << "unexpected: " << s;
        EXPECT_NE(r.log.find("] : FW_CMP_1:(0) KS6R0200 | KS6R0200 \r\n"), std::string::npos) << "the second pass found it";
    }
}

// A drive without a serial number cannot be told from another one that has none: the rescan never
// takes a blank serial for a match, so such a drive is never "confirmed".
TEST(UpdateVerdict, BlankSerialNumbersNeverMatch) {
    StateDir state;
    const RunResult r = RunUpdate(SataPackage(UpdateDigits()), SataMachine({{"restart_ms", 1000}, {"serial", ""}}, kNotSystem), state.path(), {"/S"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.log.find("] : The drive has no serial number: it cannot be found again by it\r\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("ERROR: DEVICE NOT FOUND AFTER FW REBOOT"), std::string::npos);
    EXPECT_EQ(r.log.find("FW_CMP_1"), std::string::npos) << "no element was taken for the drive";
    EXPECT_EQ(r.log.find("Flash finished"), std::string::npos);
}

// A drive that is not back when the first pass scans is given the restart wait again before each
// later pass, so a drive that takes its firmware and restarts slowly is found and confirmed; one
// that never comes back within the passes still fails. Only the named disk is scanned here, so
// no other drive's retries stretch the time between the passes.
TEST(UpdateVerdict, ASlowRestartIsWaitedForBeforeEachLaterPass) {
    const struct {
        int restartMs;
        int code;
        size_t waits;  // "waiting again" lines
    } cases[] = {
        {1000, 0, 0},
        {8000, 0, 1},
        {12000, 0, 2},
        {60000, 1, 2},
    };
    StateDir state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restartMs);
        state.Reset();
        const RunResult r = RunUpdate(SataPackage(UpdateDigits({{20, '1'}})), SataMachine({{"restart_ms", c.restartMs}}, kNotSystem),
                                      state.path(), {std::string("/T:") + kSataPath}, {}, Entry::Deploy);
        EXPECT_EQ(r.code, c.code) << r.log;
        size_t waits = 0;
        for (size_t at = r.log.find("the drive is not back yet: waiting again"); at != std::string::npos;
             at = r.log.find("the drive is not back yet: waiting again", at + 1))
            ++waits;
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(r.log.find("ERROR: DEVICE NOT FOUND AFTER FW REBOOT") != std::string::npos, c.code != 0);
        if (c.code == 0) {
            EXPECT_NE(r.log.find("FW_CMP_1:(0) KS6R0200 | KS6R0200"), std::string::npos) << r.log;
        }
    }
}

// A deployment run that asks whether to reboot after the update: the progress timer may end the run
// only after the question is answered (a quit request would close the box unanswered).
TEST(UpdateVerdict, DeploymentRunWaitsForTheRebootQuestion) {
    struct Case {
        const char* answer;
        int boxAnswer;
        std::vector<uint32_t> exits;
    } cases[] = {
        {"yes", ID_YES, {EWX_REBOOT_FLAG | EWX_FORCE_FLAG}},
        {"no", ID_NO, {}},
    };
    StateDir state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        state.Reset();
        RunResult r = RunUpdate(SataPackage(UpdateDigits({{12, '1'}, {20, '1'}})), SataMachine({{"restart_ms", 1000}}), state.path(),
                                {std::string("/T:") + kSataPath}, {c.answer}, Entry::Deploy);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.quit);
        ASSERT_EQ(r.m->ui().Boxes().size(), 1u);
        EXPECT_EQ(r.m->ui().Boxes()[0].title, "Question");
        EXPECT_EQ(r.m->ui().Boxes()[0].answer, c.boxAnswer) << "0: closed by the quit request, unanswered";
        EXPECT_EQ(r.w->ProgressBar1.Position(), 100);
        EXPECT_TRUE(r.m->system().ExitRequests().empty()) << "nothing before the window's end";
        r.w->FormDestroy();
        EXPECT_EQ(r.m->system().ExitRequests(), c.exits);
    }
}

namespace {

// Passes every call on; at ExitWindowsEx it notes what the run had left by then.
class WitnessSystem : public test::ForwardingSystem {
public:
    WitnessSystem(sim::SimMachine& m) : ForwardingSystem(m.system()), m_(m) {}
    bool ExitWindowsEx(uint32_t f, uint32_t r) override {
        keyAtExit = FwVersionKey(m_);
        const auto zip = m_.files().ReadWholeFile(kArchive);
        archiveAtExit = zip ? ReadOneEntryZip(*zip, kLogArchivePassword).data : std::string();
        return inner_.ExitWindowsEx(f, r);
    }

    std::optional<std::string> keyAtExit;
    std::string archiveAtExit;

private:
    sim::SimMachine& m_;
};

}  // namespace

// The forced reboot ends every program at once: the result key a detection rule reads, the exit
// line and the log archive are written before it.
TEST(UpdateVerdict, TheRebootComesAfterTheResultKeyTheExitLineAndTheArchive) {
    StateDir state;
    sim::SimOptions o;
    o.stateDir = state.path();
    auto m = MakeMachine(SataMachine({{"restart_ms", 1000}}), o);
    WitnessSystem witness(*m);
    Platform p = m->platform();
    p.system = &witness;
    const auto block = SataPackage(UpdateDigits({{12, '1'}}), 20);
    EXPECT_EQ(RunKestrel(p, PackageView(block), {}), 0);
    EXPECT_EQ(m->system().ExitRequests(), (std::vector<uint32_t>{EWX_REBOOT_FLAG | EWX_FORCE_FLAG}));
    EXPECT_EQ(witness.keyAtExit, std::optional<std::string>("KS6R0200"));
    EXPECT_NE(witness.archiveAtExit.find("] : Reboot once the result is recorded\r\n"), std::string::npos) << witness.archiveAtExit;
    EXPECT_NE(witness.archiveAtExit.find("] : Exit iErrorLevel: 0\r\n"), std::string::npos);
    EXPECT_NE(witness.archiveAtExit.find("] : EXIT_ERROR: 0x0\r\n"), std::string::npos);
}

// After the activation the driver answers neither the identify nor the firmware information: the
// new revision cannot be read back, so nothing confirms the update.
TEST(UpdateVerdict, AnNvmeRevisionThatCannotBeReadBackIsNoSuccess) {
    json inbox = sim::SimMachine::ParseDescription(sim::DefaultMachineJson());
    for (auto& d : inbox["disks"])
        if (d.value("bus_type", 0) == 17)
            d["drive"] = {{"kind", "nvme"}, {"model", "KESTREL KN900 1TB"}, {"serial", kNvmeSerial}, {"revision", "KN9R0200"},
                          {"slot_count", 3}, {"slot_revisions", {"KN9R0100", "KN9R0200", ""}}, {"active_slot", 2}};
    PackSpec spec;
    spec.digits = OptionDigits({{4, '1'}, {27, '1'}});
    PackImage im;
    im.newFw = "KN9R0300";
    im.model = "KESTREL KN900 1TB";
    im.fits = {"KESTREL KN900*"};
    spec.images.push_back(im);
    spec.visual = 20;
    StateDir state;
    const RunResult r = RunUpdate(BuildPackage(spec), inbox, state.path(), {}, {}, Entry::Click, [](TKestrelMain&, sim::SimMachine& m) {
        const std::string path = "\\\\?\\scsi#disk&ven_nvme&prod_kestrel_kn900_1t#5&2c6b9e2a&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
        ScriptDisk(m, path, "\\\\.\\PhysicalDrive1", [] { return false; }, [&m](uint32_t code) {
            return LogCount(m.files(), "No more to download") > 0 &&
                   (code == wire::IOCTL_STORAGE_QUERY_PROPERTY_CODE || code == wire::kIOCTL_SCSI_MINIPORT);
        });
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.log.find("] : Revision read-back: the drive's identify failed, KN9R0300 is not confirmed\r\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("ERROR: THE FIRMWARE REVISION CANNOT BE READ BACK, KN9R0300 NOT CONFIRMED"), std::string::npos);
    EXPECT_EQ(r.log.find("Flash finished"), std::string::npos);
    EXPECT_FALSE(FwVersionKey(*r.m).has_value()) << "no key claims the new revision";
}

// Windows may refuse a new thread: the job then never runs, fails, and the power guard taken for it
// is released.
TEST(UpdateVerdict, AFlashThreadThatCannotBeCreatedFailsTheJobAndReleasesTheGuard) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* logged;
    } cases[] = {
        {"download", {"/S"}, "] : ERROR: ATACMD_SYS_NOT_SUPPORT\r\n"},
        {"erase", {"/S", "/ERASE"}, "] : ERASE_ERROR:0x"},
    };
    StateDir state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        // Not the system drive: the erase is a road of its own there.
        json rest = kNotSystem;
        rest["windows"] = {{"faults", {{{"call", "create_thread"}, {"nth", 1}, {"error", 8}}}}};
        const RunResult r = RunUpdate(SataPackage(UpdateDigits()), SataMachine({{"restart_ms", 1000}}, rest), state.path(), c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(StateRevision(state.path(), kSataSerial), "") << "nothing reached the drive";
        EXPECT_NE(r.log.find("] : The flash thread cannot be created (Windows error 8): job "), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
        EXPECT_EQ(r.m->ui().ShutdownBlockCalls(), (std::vector<std::string>{"+Updating SSD firmware", "-"}));
        EXPECT_EQ(r.m->system().ExecutionState(), ES_CONTINUOUS_FLAG);
        EXPECT_FALSE(r.w->bPowerGuard);
    }
}

namespace {

// The debug log as a whole run wrote it, with a fault: the append of a line holding `throwOn`
// raises an exception, as a fault inside the file system call would.
class ThrowingLog : public RecordingFiles {
public:
    ThrowingLog(IFiles& inner, std::string throwOn) : RecordingFiles(inner, kWorkflowLog), throwOn_(std::move(throwOn)) {}
    bool AppendToFile(const std::string& path, std::string_view bytes) override {
        ThrowOn(bytes);
        return RecordingFiles::AppendToFile(path, bytes);
    }
    // The debug log is appended to as a private file.
    FileResult AppendToPrivateFile(const std::string& path, std::string_view bytes, const FileCheck& accept, FileFacts& facts) override {
        ThrowOn(bytes);
        return RecordingFiles::AppendToPrivateFile(path, bytes, accept, facts);
    }

private:
    void ThrowOn(std::string_view bytes) const {
        if (!throwOn_.empty() && bytes.find(throwOn_) != std::string_view::npos) throw std::runtime_error("Access violation in WriteFile");
    }
    std::string throwOn_;
};

}  // namespace

// An exception that ends the run after the start-up ends it with 255 ("an unexpected error"), never
// with 11, which a deployment system counts as success ("soft reboot"), nor 0; a code that already
// told of a failure stands. Nothing escapes the process entry, not even from the log line after it.
TEST(UpdateVerdict, AnExceptionEndsTheRunWith255UnlessItHadAlreadyFailed) {
    const json failingDownload = {{"restart_ms", 1000}, {"faults", json::array({{{"command", "92h"}, {"features", 3}, {"status", "51h"}}})}};
    const json inUpdate = {{"windows", {{"throw_in", {"SetThreadExecutionState"}}}}};
    struct Case {
        const char* name;
        json drive, rest;
        const char* throwOn;  // a log line whose write raises ("" : none)
        int code;
        const char* box;
    } cases[] = {
        {"in the silent update, while iErrorLevel holds 11", {{"restart_ms", 1000}}, inUpdate, "", 255,
         "Access violation in SetThreadExecutionState."},
        {"after a successful update", {{"restart_ms", 1000}}, json::object(), "Exit iErrorLevel: 0", 255, "Access violation in WriteFile."},
        {"after a failed download: 1 stands", failingDownload, json::object(), "Exit iErrorLevel: 1", 1, "Access violation in WriteFile."},
        {"and again in the log line after it", {{"restart_ms", 1000}}, inUpdate, "Exception: the run ends here", 255,
         "Access violation in SetThreadExecutionState."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = MakeMachine(SataMachine(c.drive, c.rest));
        ThrowingLog files(m->files(), c.throwOn);
        Platform p = m->platform();
        p.files = &files;
        int code = -1;
        EXPECT_NO_THROW(code = RunKestrel(p, PackageView(SataPackage(UpdateDigits())), {"/S"}));
        EXPECT_EQ(code, c.code);
        ASSERT_FALSE(m->ui().Boxes().empty());
        EXPECT_EQ(m->ui().Boxes().back().text, c.box);
        EXPECT_NE(files.written.find(Fmt("] : EXIT_ERROR: 0x%X\r\n", c.code)), std::string::npos) << files.written;
        // The power guard of a job cut short goes too.
        EXPECT_EQ(m->ui().ShutdownBlockReason(), "");
        EXPECT_EQ(m->system().ExecutionState(), ES_CONTINUOUS_FLAG);
    }
}

// "/VER" ends with 0 only when this run wrote the version file: an earlier run's file is removed
// first, and a run that cannot write its own says why and ends with 1.
TEST(UpdateVerdict, VersionRunEndsWithZeroOnlyWhenItWroteTheFile) {
    class ThrowingIni : public RecordingFiles {
    public:
        using RecordingFiles::RecordingFiles;
        bool WriteWholeFile(const std::string& path, std::string_view bytes) override {
            if (path.find(".INI") != std::string::npos) throw std::runtime_error("Access violation in WriteFile");
            return RecordingFiles::WriteWholeFile(path, bytes);
        }
    };
    const char* const ini = "C:\\Kestrel\\kestrel.INI";
    const json refuse = {{"windows", {{"faults", {{{"call", "file_write"}, {"path", "C:\\Kestrel"}, {"error", 5}}}}}}};
    struct Case {
        const char* name;
        json drive, rest;
        std::string digits;
        bool throwing;
        int code;
        std::optional<std::string> file;
        std::vector<std::string> logged;
    } cases[] = {
        {"written", json::object(), json::object(), UpdateDigits(), false, 0, "EXE_VERSION = \r\nCURRENT_FW = KS6R0100\r\nTARGET_FW = KS6R0200\r\n", {}},
        {"the folder refuses writes: the earlier file stays, and says nothing of this run", json::object(), refuse, UpdateDigits(), false, 1,
         "earlier run", {"] : The earlier version file C:\\Kestrel\\kestrel.INI cannot be removed\r\n",
                         "] : The version file was not written: C:\\Kestrel\\kestrel.INI cannot be written\r\n"}},
        {"no drive listed (hidden drives, none eligible)", {{"model", "KESTREL KS600 1TB"}}, json::object(), UpdateDigits({{10, '1'}}), false, 1,
         std::nullopt, {"] : The version file was not written: no drive is selected\r\n"}},
        {"the write raises inside the selection", json::object(), json::object(), UpdateDigits(), true, 1, std::nullopt,
         {"] : The version file was not written: the selection failed: Access violation in WriteFile\r\n"}},
    };
    StateDir state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.Reset();
        // An earlier run's file, on the disk before this run starts.
        std::filesystem::create_directories(state.path() / "files" / "C" / "Kestrel");
        std::ofstream(state.path() / "files" / "C" / "Kestrel" / "kestrel.INI") << "earlier run";
        sim::SimOptions o;
        o.stateDir = state.path();
        auto m = MakeMachine(SataMachine(c.drive, c.rest), o);
        RecordingFiles plain(m->files(), kWorkflowLog);
        ThrowingIni throwing(m->files(), kWorkflowLog);
        RecordingFiles& files = c.throwing ? throwing : plain;
        Platform p = m->platform();
        p.files = &files;
        EXPECT_EQ(RunKestrel(p, PackageView(SataPackage(c.digits)), {"/VER"}), c.code);
        std::optional<std::string> want = c.file;
        if (want && want->rfind("EXE_VERSION = ", 0) == 0) *want = "EXE_VERSION = " + m->system().GetOwnFileVersion().value_or("") + want->substr(14);
        EXPECT_EQ(m->files().ReadWholeFile(ini), want);
        for (const auto& l : c.logged) EXPECT_NE(files.written.find(l), std::string::npos) << l << "\n" << files.written;
        EXPECT_TRUE(m->ui().Boxes().empty());
    }
}
