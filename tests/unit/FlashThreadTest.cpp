/*
 * Runs `TKestrelMain::RunFlashThread` against simulated drives and checks what each job leaves
 * behind: the return value, the drive's revision and received commands, the virtual clock and the
 * debug log. The SATA fixture patches a JSON drive description, builds a machine and device from
 * it, and puts a fresh main window over that machine. The NVMe fixture builds either an RST
 * controller machine from a file or an inbox drive. Each test fills an `MF_THREAD_PARAMETER` by
 * hand and runs one job. Timer callbacks and a ui that loses posted work show what the GUI thread
 * sees while the worker runs on the same virtual time.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>


#include "app/KestrelMain.h"
#include "flash/FlashThread.h"
#include "package/FwPackage.h"
#include "support/AtaFixture.h"
#include "support/NvmeFixture.h"
#include "support/Format.h"

using namespace kestrel;
using namespace kestrel::test;
using nlohmann::json;

namespace {

// Passed to `WMPowerBroadcast` as the event code of a suspend query. The tests expect the answer 0
// when no job runs and `kBroadcastQueryDeny` while a download or erase runs.
constexpr uint32_t kPbtApmQuerySuspend = 0;

// A SATA drive behind a device object, and a main window over the same machine that runs the jobs.
class FlashThread : public AtaFixture {
protected:
    // The patch is merged over the default drive with `merge_patch`, so its keys replace the
    // defaults and add new ones such as `faults`. `main` is released before `Build` and recreated
    // afterwards, so each call ends with a main window over the machine that `Build` left.
    void On(json patch = json::object()) {
        // Revision KS1.00A is the starting firmware; a successful download in these tests turns it
        // into KS2.00A.
        json d = {{"model", "KESTREL SATA SSD 512GB"}, {"revision", "KS1.00A"}, {"serial", "KS00000001"}, {"def", "G1A2B3C1"},
                  {"transports", {"ata"}}, {"restart_ms", 0}};
        d.merge_patch(patch);
        main.reset();
        Build(d);
        main = std::make_unique<TKestrelMain>(machine->platform(), PackageView(OwnPackageBlock()), std::vector<std::string>{});
        main->sLogFile = DebugLogPath(machine->files());
        main->bLogEnabled = true;
        main->bSilent = true;
        // After this, `Log()` holds only the lines of the jobs the test itself runs.
        ClearLog();
    }
    // Gives a download job whose first attempt sends one sector per command, as `SectorCounts`
    // shows for the first attempt.
    MF_THREAD_PARAMETER Download() {
        // The image lives in the fixture because `p.pImage` points into it; a local vector would
        // be freed when this method returns.
        image = Image(300000);
        MF_THREAD_PARAMETER p;
        p.pDevice = dev.get();
        p.pImage = image.data();
        p.BinSize = static_cast<uint32_t>(image.size());
        p.max_sector = 1;
        p.bFwReboot = 1;
        p.iJob = kJobDownload;
        return p;
    }
    // The sector count of the first DOWNLOAD MICROCODE command of every attempt (each failing
    // attempt sends one command).
    std::vector<int> SectorCounts() const {
        std::vector<int> v;
        // Each entry of `Downloads()` is one command; its `count` is the number of sectors it
        // carried.
        for (const auto& c : Downloads()) v.push_back(c.count);
        return v;
    }
    void TearDown() override {
        // The main window was built over the fixture's machine, so it goes first.
        main.reset();
        AtaFixture::TearDown();
    }

    std::unique_ptr<TKestrelMain> main;
    std::vector<uint8_t> image;
};

TEST_F(FlashThread, JobsWithoutADeviceOrWithAnUnknownNumberLeaveThePreset) {
    On();
    struct Case {
        bool device;
        int32_t job;
        int expected;
    };
    // Jobs 4 and 0 match no job number. The first two cases have a valid job but no device; every
    // case expects the preset result 0xFF.
    for (const Case c : {Case{false, kJobDownload, 0xFF}, Case{false, kJobErase, 0xFF}, Case{true, 4, 0xFF}, Case{true, 0, 0xFF}}) {
        SCOPED_TRACE(testing::Message() << "device " << c.device << " job " << c.job);
        // Cleared per case, so the `ThreadDone` check below finds this case's line and not an
        // earlier one.
        ClearLog();
        MF_THREAD_PARAMETER p = Download();
        if (!c.device) p.pDevice = nullptr;
        p.iJob = c.job;
        EXPECT_EQ(main->RunFlashThread(p), c.expected);
        EXPECT_TRUE(main->bThreadDone);
        EXPECT_TRUE(Downloads().empty());
        // The completion arrived on the GUI thread, which logged it.
        EXPECT_NE(Log().find("] : ThreadDone ok \r\n"), std::string::npos) << Log();
    }
}

TEST_F(FlashThread, AtaDownloadSucceedsAtTheFirstAttempt) {
    On();
    // 0 is the download's success result.
    EXPECT_EQ(main->RunFlashThread(Download()), 0);
    EXPECT_EQ(model->Revision(), "KS2.00A");
    const std::string log = Log();
    EXPECT_NE(log.find("] :  Start UpdateFW , max_sector=1, bIsNvme=0, bIsNvmeIrstDriver=0, fwslot=0, commit action=0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] : End of Download FW image \r\n\r\n"), std::string::npos);
    EXPECT_NE(log.find("] : End of UpdateFW , max_sector=1 , iRet=0h\r\n\r\n"), std::string::npos);
    // A first-attempt success logs no retry line.
    EXPECT_EQ(log.find("retry"), std::string::npos);
    // The worker's lines come before the GUI thread's completion line.
    EXPECT_LT(log.find("End of UpdateFW"), log.find("ThreadDone ok"));
}

TEST_F(FlashThread, AtaDownloadThatAlwaysFailsMakesThirteenAttempts) {
    // Twelve attempts end with an aborted command, the thirteenth with a failed request: the job's
    // result is the thirteenth's.
    On({{"faults", json::array({{{"command", "92h"}, {"fail_first", 12}, {"status", "51h"}, {"error", 4}},
                                {{"command", "92h"}, {"win_error", 31}}})}});
    // The fault list has two entries. The first fails the first twelve 92h commands with status
    // 51h and error 4; the second fails every later 92h command with Windows error 31.
    const int64_t start = machine->clock().NowNs();
    EXPECT_EQ(main->RunFlashThread(Download()), ATACMD_FAIL);
    // Traced through `NextMaxSector`: attempt 1 uses the preset 1, attempt 2 stays at 1, attempts
    // 3–8 use 64, and then the cycle 8, 7, 4, 1, 64 follows.
    EXPECT_EQ(SectorCounts(), (std::vector<int>{1, 1, 64, 64, 64, 64, 64, 64, 8, 7, 4, 1, 64}));
    // A second between attempts, also after the last one.
    EXPECT_GE(machine->clock().NowNs() - start, 13'000'000'000);
    // With thirteen one-second pauses, an upper bound of 14 s leaves less than one extra second
    // for everything else.
    EXPECT_LT(machine->clock().NowNs() - start, 14'000'000'000);
    EXPECT_EQ(model->Revision(), "KS1.00A");

    const std::string log = Log();
    std::vector<std::string> retries;
    // Each retry line is parsed for the attempt number and the sector count chosen for the next
    // attempt. `ASSERT_EQ` on `sscanf`'s result stops the test if either number is missing.
    for (size_t at = log.find("] : retry"); at != std::string::npos; at = log.find("] : retry", at + 1)) {
        const size_t end = log.find('\n', at);
        int n = 0, sectors = 0;
        ASSERT_EQ(std::sscanf(log.substr(at, end - at).c_str(), "] : retry%d : max_sector=%d ", &n, &sectors), 2);
        retries.push_back(std::to_string(n) + ":" + std::to_string(sectors));
    }
    // Retry n logs the count for attempt n+1. Retry 13 computes 8 even though no fourteenth
    // attempt follows, and the closing line reports that 8.
    EXPECT_EQ(retries, (std::vector<std::string>{"1:1", "2:64", "3:64", "4:64", "5:64", "6:64", "7:64", "8:8", "9:7", "10:4",
                                                 "11:1", "12:64", "13:8"}));
    // The end-of-download line is only logged on success.
    EXPECT_EQ(log.find("End of Download FW image"), std::string::npos);
    // FEh is `ATACMD_FAIL` printed in hex, as the NVMe test's format string shows.
    EXPECT_NE(log.find("] : End of UpdateFW , max_sector=8 , iRet=FEh\r\n\r\n"), std::string::npos) << log;
}

TEST_F(FlashThread, AtaDownloadRecoversOnALaterAttempt) {
    // Two aborted attempts; the third succeeds with 64 sectors, the value retry 2 chose.
    On({{"faults", json::array({{{"command", "92h"}, {"fail_first", 2}, {"status", "51h"}, {"error", 4}}})}});
    EXPECT_EQ(main->RunFlashThread(Download()), 0);
    EXPECT_EQ(model->Revision(), "KS2.00A");
    const std::string log = Log();
    EXPECT_NE(log.find("retry2 : max_sector=64 \r\n"), std::string::npos);
    EXPECT_NE(log.find("End of UpdateFW , max_sector=64 , iRet=0h"), std::string::npos) << log;
}

TEST(FlashThreadSectors, CycleAfterTheEighthAttempt) {
    struct Case {
        int32_t attempt, before, after;
    };
    // Read together, the cases show the rule. After attempt 1 the count is 1; after attempts 2–7
    // it is 64. From attempt 8 on, the previous count steps through 64→8→7→4→1→64. Counts outside
    // that cycle, such as 16 or 3, are returned unchanged.
    for (const Case c : {Case{1, 1, 1}, Case{1, 64, 1}, Case{2, 1, 64}, Case{7, 8, 64}, Case{8, 64, 8}, Case{9, 8, 7},
                         Case{10, 7, 4}, Case{11, 4, 1}, Case{12, 1, 64}, Case{13, 64, 8}, Case{9, 16, 16}, Case{20, 3, 3}}) {
        EXPECT_EQ(NextMaxSector(c.attempt, c.before), c.after) << c.attempt << " " << c.before;
    }
}

TEST_F(FlashThread, EraseRetriesOnce) {
    struct Case {
        const char* name;
        json drive;
        int expected;
        int erases;        // erases the drive performed
        int legacyErases;  // FFh/FDh erase commands sent
    };
    // The transport probe's DEF read (FFh/FDh as well) is the first match when the drive is selected.
    const json legacyFailsOnce = {{"new_erase", false}, {"faults", json::array({{{"command", "FFh"}, {"features", "FDh"}, {"fail_first", 2}, {"status", "51h"}, {"error", 4}}})}};
    const json legacyFails = {{"new_erase", false}, {"faults", json::array({{{"command", "FFh"}, {"features", "FDh"}, {"status", "51h"}, {"error", 4}}})}};
    for (const Case& c : {Case{"legacy drive, first pass fails", legacyFailsOnce, ATACMD_OK, 1, 2},
                          Case{"legacy drive, both passes fail", legacyFails, ATACMD_ERR, 0, 2},
                          Case{"new erase", {{"new_erase", true}}, ATACMD_OK, 1, 0},
                          // Longer than the request's timeout: both passes time out, the drive erases anyway.
                          Case{"new erase, times out", {{"new_erase", true}, {"erase_ms", 61000}}, ATACMD_TIMEOUT, 2, 0}}) {
        SCOPED_TRACE(c.name);
        json d = c.drive;
        // One second unless the case sets its own erase time.
        if (!d.contains("erase_ms")) d["erase_ms"] = 1000;
        On(d);
        // An erase needs only a device and the job number, no image.
        MF_THREAD_PARAMETER p;
        p.pDevice = dev.get();
        p.iJob = kJobErase;
        EXPECT_EQ(main->RunFlashThread(p), c.expected);
        EXPECT_EQ(model->EraseCount(), c.erases);
        int legacy = 0;
        for (const auto& cmd : model->Commands())
            if (cmd.command == 0xFF && cmd.features == 0xFD && cmd.count == 0) ++legacy;
        EXPECT_EQ(legacy, c.legacyErases);
    }
}

TEST_F(FlashThread, RescanRemovesTheDiskOnlyWhenNamed) {
    On();
    // The disk's node path, as the description names it, is what the job removes.
    const std::string node = machine->description()["disks"][0]["node"].get<std::string>();
    for (const std::string& path : {std::string(), node}) {
        SCOPED_TRACE(path);
        // Both iterations share one machine, so the removal and rescan records are compared
        // against counts taken just before each job.
        const size_t removedBefore = machine->deviceTree().Removed().size();
        const size_t rescansBefore = machine->deviceTree().Reenumerated().size();
        MF_THREAD_PARAMETER p;
        p.iJob = kJobRescan;
        p.sDevicePath = path;
        const int64_t start = machine->clock().NowNs();
        // Rescan returns 1 whether or not a path is given.
        EXPECT_EQ(main->RunFlashThread(p), 1);
        const int64_t took = machine->clock().NowNs() - start;
        EXPECT_GT(machine->deviceTree().Reenumerated().size(), rescansBefore);
        if (path.empty()) {
            EXPECT_EQ(machine->deviceTree().Removed().size(), removedBefore);
            // Rescanning without a path removes nothing and finishes within a second of virtual
            // time; removing the named disk adds at least a second.
            EXPECT_LT(took, 1'000'000'000);
        } else {
            ASSERT_EQ(machine->deviceTree().Removed().size(), removedBefore + 1);
            EXPECT_EQ(machine->deviceTree().Removed().back(), node);
            EXPECT_GE(took, 1'000'000'000);
        }
    }
}

// While a download or an erase runs, the machine is kept awake, shutdown is blocked with a reason
// and power requests are denied; all of it ends with the job, also when the job failed.
TEST_F(FlashThread, PowerGuardHeldExactlyAroundDownloadAndErase) {
    struct Case {
        const char* name;
        int32_t job;
        bool failing;
        bool guarded;
    };
    for (const Case c : {Case{"download", kJobDownload, false, true}, Case{"failing download", kJobDownload, true, true},
                         Case{"failing erase", kJobErase, true, true}, Case{"rescan", kJobRescan, false, false}}) {
        SCOPED_TRACE(c.name);
        json faults = json::array();
        // A fault entry with no command filter; the result check below expects it to make the
        // download and the erase fail.
        if (c.failing) faults.push_back({{"win_error", 31}});
        On({{"faults", faults}, {"erase_ms", 1000}});
        MF_THREAD_PARAMETER p = Download();
        p.iJob = c.job;
        // Rescan is run without a device, as the job takes only a path.
        if (c.job == kJobRescan) p.pDevice = nullptr;
        // What the GUI thread's timers see while the job runs.
        struct Sample {
            uint32_t state;
            std::string reason;
            uint32_t answer;
        };
        std::vector<Sample> during;
        // Every 100 ms of virtual time on the GUI thread this records the execution state, the
        // shutdown block reason and the answer to a suspend query.
        machine->ui().SetTimer(77, 100, [&] {
            during.push_back({machine->system().ExecutionState(), machine->ui().ShutdownBlockReason(),
                              main->WMPowerBroadcast(kPbtApmQuerySuspend)});
        });
        // Before the job starts, a suspend query is allowed.
        EXPECT_EQ(main->WMPowerBroadcast(kPbtApmQuerySuspend), 0u);
        const int result = main->RunFlashThread(p);
        machine->ui().KillTimer(77);
        // 0 is success for download and erase, 1 for rescan, so only the failing cases may return
        // anything else.
        EXPECT_EQ(result == 0 || result == 1, !c.failing) << result;

        if (c.guarded) {
            // With no samples, the loop below would check nothing and pass.
            ASSERT_FALSE(during.empty()) << "the job took less than one timer interval";
            for (const Sample& s : during) {
                EXPECT_EQ(s.state, ES_CONTINUOUS_FLAG | ES_SYSTEM_REQUIRED_FLAG);
                EXPECT_EQ(s.reason, "Updating SSD firmware");
                EXPECT_EQ(s.answer, kBroadcastQueryDeny);
            }
            // Exactly two execution-state calls are made: one keeps the system awake, the other
            // returns to continuous alone. The shutdown block is added once with its reason and
            // removed once.
            EXPECT_EQ(machine->system().ExecutionStateCalls(),
                      (std::vector<uint32_t>{ES_CONTINUOUS_FLAG | ES_SYSTEM_REQUIRED_FLAG, ES_CONTINUOUS_FLAG}));
            EXPECT_EQ(machine->ui().ShutdownBlockCalls(), (std::vector<std::string>{"+Updating SSD firmware", "-"}));
            EXPECT_NE(Log().find("Firmware is updating, all power change events are denied !"), std::string::npos);
        } else {
            for (const Sample& s : during) EXPECT_EQ(s.answer, 0u);
            EXPECT_TRUE(machine->system().ExecutionStateCalls().empty());
            EXPECT_TRUE(machine->ui().ShutdownBlockCalls().empty());
        }
        // Released: the machine may sleep and shut down again.
        EXPECT_EQ(machine->system().ExecutionState(), ES_CONTINUOUS_FLAG);
        EXPECT_TRUE(machine->ui().ShutdownBlockReason().empty());
        EXPECT_TRUE(machine->ui().QueryEndSession());
        EXPECT_FALSE(main->bPowerGuard);
        EXPECT_EQ(main->WMPowerBroadcast(kPbtApmQuerySuspend), 0u);
    }
}

// The worker's waits and the GUI thread's timers share one virtual time: a GUI timer fires at every
// interval, in order, while the worker waits between attempts, and no thread runs ahead of the other.
TEST_F(FlashThread, GuiTimersSeeTheWorkersWaitsInOrder) {
    // Every 92h command fails at once, and zero latency means only the worker's pauses move the
    // clock.
    On({{"faults", json::array({{{"command", "92h"}, {"win_error", 31}}})}, {"latency_us", 0}});
    std::vector<int64_t> fired;
    machine->ui().SetTimer(5, 250, [&] { fired.push_back(machine->clock().NowNs()); });
    const int64_t start = machine->clock().NowNs();
    EXPECT_EQ(main->RunFlashThread(Download()), ATACMD_FAIL);
    machine->ui().KillTimer(5);
    const int64_t took = machine->clock().NowNs() - start;
    // Thirteen one-second waits of the worker; the GUI's 5 ms polls add at most one poll.
    EXPECT_GE(took, 13'000'000'000);
    // The slack is 10 ms plus 100 ms per attempt, on top of thirteen seconds.
    EXPECT_LE(took, 13'010'000'000 + 13 * 100'000'000) << "time ran ahead of the worker";
    // 52 is thirteen seconds divided by 250 ms.
    ASSERT_GE(fired.size(), 52u);
    // Timer firing k must land exactly k × 250 ms after the start, with none skipped, early or
    // late.
    for (size_t i = 0; i < fired.size(); ++i) EXPECT_EQ(fired[i] - start, static_cast<int64_t>(i + 1) * 250'000'000) << i;
}

// A ui whose posted work is lost while a job runs, as a completion posted to a window that a
// WM_CLOSE destroyed is; what was lost arrives ten virtual minutes later, so a wait for it alone
// still ends (late).
class LosingUi : public sim::SimUi {
public:
    // The clock is kept so `WaitForMessages` can tell when the ten minutes have passed.
    explicit LosingUi(sim::SimMachine& m) : SimUi(m.clock(), {}, false, false), clock_(m.clock()) {}
    // Posts come from the worker while the GUI thread may be inside `WaitForMessages`, so the list
    // is guarded by `mutex_`.
    void PostToGuiThread(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lost_.push_back(std::move(fn));
    }
    void WaitForMessages(uint32_t timeoutMs) override {
        std::vector<std::function<void()>> late;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Nothing is released before virtual time passes `kLateNs`; after that, the whole list
            // is taken at once.
            if (!lost_.empty() && clock_.NowNs() > kLateNs) late.swap(lost_);
        }
        // The base class receives the posts outside the lock, so `mutex_` is not held while
        // `SimUi` runs.
        for (auto& fn : late) SimUi::PostToGuiThread(std::move(fn));
        SimUi::WaitForMessages(timeoutMs);
    }
    // 600,000,000,000 ns is 600 s, the ten minutes of the class comment.
    static constexpr int64_t kLateNs = 600'000'000'000;

private:
    sim::SimClock& clock_;
    std::mutex mutex_;
    std::vector<std::function<void()>> lost_;
};

TEST_F(FlashThread, TheWaitEndsWhenTheWorkerHasEndedThoughItsCompletionIsLost) {
    On();
    // `ui` is declared before `lossy`, so it is destroyed after it and outlives every use by the
    // main window.
    LosingUi ui(*machine);
    // A copy of the machine's platform with only the ui replaced; the drive and clock are still
    // the machine's.
    Platform p = machine->platform();
    p.ui = &ui;
    TKestrelMain lossy(p, PackageView(OwnPackageBlock()), {});
    lossy.sLogFile = DebugLogPath(machine->files());
    lossy.bLogEnabled = true;
    lossy.bSilent = true;
    EXPECT_EQ(lossy.RunFlashThread(Download()), 0);
    EXPECT_LT(machine->clock().NowNs(), LosingUi::kLateNs) << "the wait lasted until the lost completion came";
    // The completion never ran, so `bThreadDone` stays false. `RunFlashThread` still returned the
    // job's result, 0.
    EXPECT_FALSE(lossy.bThreadDone);
    EXPECT_NE(Log().find("] : The flash thread has ended without its completion arriving\r\n"), std::string::npos) << Log();
    EXPECT_EQ(model->Revision(), "KS2.00A");
    // The power guard went with the job.
    EXPECT_EQ(machine->system().ExecutionState(), ES_CONTINUOUS_FLAG);
    EXPECT_FALSE(lossy.bPowerGuard);
}

}  // namespace

namespace {

// NVMe drives: one attempt through the inbox driver or Intel RST, a second's pause after a failure.
class FlashThreadNvme : public ::testing::Test {
protected:
    void Build(bool rst, const json& drive) {
        // The main window and the device are released before `machine` is replaced, since both
        // were made over the previous machine.
        main.reset();
        dev.reset();
        if (rst) {
            machine = MachineFile("rst15-nvme.json", [&](json& d) { d["disks"][0]["drive"].merge_patch(drive); });
            dev = std::make_unique<TAtaDevice>(machine->platform());
            // `ASSERT_*` inside this void helper returns only from `Build`; the test checks
            // `HasFatalFailure` afterwards.
            ASSERT_TRUE(dev->SelectPort(0, nullptr, 2, SELECT_NVME));
            nvme = std::dynamic_pointer_cast<sim::SimRstController>(machine->storage().Find("\\\\.\\Scsi2:"))->DriveAt(1, 0, 0);
        } else {
            machine = MakeMachine();
            ASSERT_TRUE(AttachInboxDrive(*machine, drive, std::nullopt, nvme, records, dev));
        }
        // Both branches must have produced the simulated drive that the test inspects.
        ASSERT_TRUE(nvme);
        main = std::make_unique<TKestrelMain>(machine->platform(), PackageView(OwnPackageBlock()), std::vector<std::string>{});
        main->sLogFile = DebugLogPath(machine->files());
        main->bLogEnabled = true;
    }
    // The main window and the device go before the machine, which is released later as a member.
    void TearDown() override {
        main.reset();
        dev.reset();
    }
    std::unique_ptr<sim::SimMachine> machine;
    std::unique_ptr<TAtaDevice> dev;
    std::shared_ptr<sim::SimNvmeDrive> nvme;
    std::vector<REG_DATA> records;
    std::unique_ptr<TKestrelMain> main;
};

TEST_F(FlashThreadNvme, OneAttemptAndASecondAfterAFailure) {
    struct Case {
        const char* name;
        bool rst;
        json drive;
        int expected;
    };
    const json reject = {{"reject_images", true}, {"activate_ms", 0}};
    for (const Case& c : {Case{"inbox", false, {{"activate_ms", 0}}, 0}, Case{"inbox, image refused", false, reject, ATACMD_FAIL},
                          Case{"RST", true, {{"activate_ms", 0}}, 0}, Case{"RST, image refused", true, reject, ATACMD_FAIL}}) {
        SCOPED_TRACE(c.name);
        Build(c.rst, c.drive);
        // Stops the test if `Build` asserted, as nothing usable was built.
        if (HasFatalFailure()) return;
        // `BinSize` below must match this 8192-byte image.
        const auto image = NvmeImage(8192);
        MF_THREAD_PARAMETER p;
        p.pDevice = dev.get();
        p.pImage = image.data();
        p.BinSize = 8192;
        p.max_sector = 1;
        p.iJob = kJobDownload;
        p.bIsNvme = 1;
        p.bIsNvmeIrstDriver = c.rst ? 1 : 0;
        // Slot 3 and commit action 1 appear in the start line the log check expects.
        p.iNvmeFwSlot = 3;
        p.iCommitAction = 1;
        p.HA = 2;
        p.PathId = 1;
        const int64_t start = machine->clock().NowNs();
        EXPECT_EQ(main->RunFlashThread(p), c.expected);
        const int64_t took = machine->clock().NowNs() - start;
        int activations = 0;
        for (const auto& r : nvme->Requests())
            if (r.rfind("activate", 0) == 0) ++activations;
        // Even the refused image gets exactly one activation; NVMe makes no second attempt.
        EXPECT_EQ(activations, 1);
        const std::string log = DebugLog(*machine);
        EXPECT_TRUE(InOrder(log, {Fmt(" Start UpdateFW , max_sector=1, bIsNvme=1, bIsNvmeIrstDriver=%d, fwslot=3, commit action=1\r\n", c.rst ? 1 : 0),
                                  "End of Download FW image \r\n\r\n",
                                  Fmt("End of UpdateFW , max_sector=1 , iRet=%Xh\r\n\r\n", static_cast<unsigned>(c.expected)),
                                  "ThreadDone ok"}))
            << log;
        if (c.expected == 0) {
            EXPECT_EQ(nvme->Revision(), "KN9R0300");
            EXPECT_LT(took, 1'000'000'000);
            EXPECT_EQ(log.find("retry count"), std::string::npos);
        } else {
            // A refused image leaves the revision at KN9R0200; 254 in the retry line is FEh, the
            // result printed in hex.
            EXPECT_EQ(nvme->Revision(), "KN9R0200");
            // The one-second pause after the failure dominates the time; 1.1 s bounds the rest.
            EXPECT_GE(took, 1'000'000'000);
            EXPECT_LT(took, 1'100'000'000);
            EXPECT_EQ(Count(log, "] : retry count = 1, iRet=254 (delay 1 sec) \r\n\r\n"), 1u);
        }
    }
}

}  // namespace
