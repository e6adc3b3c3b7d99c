// Running one flash-thread job from the GUI thread: the worker does the job, this thread keeps
// pumping messages until the completion arrives or the worker has ended. A download or an erase
// must not be cut short by sleep or shutdown, so those jobs hold the power guard while they run.
#include "app/KestrelMain.h"
#include "support/Format.h"

namespace kestrel {
namespace {

constexpr const char* kShutdownBlockReason = "Updating SSD firmware";

bool NeedsPowerGuard(int32_t job) { return job == kJobDownload || job == kJobErase; }

// The power guard of one job: taken when built, released on every way out, an exception included.
class PowerGuard {
public:
    PowerGuard(const Platform& p, bool& flag, bool take) : p_(p), flag_(flag), held_(take) {
        if (!held_) return;
        p_.system->SetThreadExecutionState(ES_CONTINUOUS_FLAG | ES_SYSTEM_REQUIRED_FLAG);
        p_.ui->ShutdownBlockReasonCreate(kShutdownBlockReason);
        flag_ = true;
    }
    ~PowerGuard() {
        if (!held_) return;
        flag_ = false;
        p_.ui->ShutdownBlockReasonDestroy();
        p_.system->SetThreadExecutionState(ES_CONTINUOUS_FLAG);
    }
    PowerGuard(const PowerGuard&) = delete;
    PowerGuard& operator=(const PowerGuard&) = delete;

private:
    const Platform& p_;
    bool& flag_;
    bool held_;
};

}  // namespace

int TKestrelMain::RunFlashThread(const MF_THREAD_PARAMETER& tMFThdParam) {
    HiTimer timer(*p_.clock, p_.ui);
    int32_t result = 255;
    MF_THREAD_PARAMETER param = tMFThdParam;
    param.piResult = &result;
    bThreadDone = false;

    const PowerGuard guard(p_, bPowerGuard, NeedsPowerGuard(param.iJob));
    // The completion callback is attached before the worker can run.
    MFlashThread thread(p_, param, [this] { ThreadDone(); });
    if (!thread.Resume()) {
        // Nothing ran: the job fails with the preset, and the guard goes with this scope.
        WriteLog(Fmt("The flash thread cannot be created (Windows error %u): job %d not run\n", p_.system->GetLastError(),
                     param.iJob));
        return result;
    }
    while (!bThreadDone) {
        if (thread.Finished()) {
            // The worker has ended: its completion is in the queue, or it was lost with the window
            // it was posted to. Either way the wait is over.
            p_.ui->ProcessMessages();
            if (!bThreadDone) WriteLog("The flash thread has ended without its completion arriving\n");
            break;
        }
        timer.WaitMilliseconds(5);
    }
    // The worker has posted its completion; it only has to return now.
    thread.WaitFor();
    return result;
}

void TKestrelMain::ThreadDone() {
    bThreadDone = true;
    WriteLog("ThreadDone ok \n");
}

}  // namespace kestrel
