/*
 * Runs one flash job on a worker thread that Resume starts: an ATA or NVMe download, an erase, or
 * a storage rescan. The worker's Run executes the job, posts onTerminate to the GUI thread, then
 * marks itself finished and leaves the shared clock. A result reaches the caller only through
 * piResult, which a job writes when it ends; the rescan writes it before it starts. A failed ATA
 * download is retried, with the chunk size chosen by NextMaxSector. The destructor joins the
 * worker, so the object outlives its job.
 */
#include "flash/FlashThread.h"

#include <exception>

#include "discovery/DevMgr.h"
#include "flash/FlashModes.h"
#include "support/DebugLog.h"
#include "support/Format.h"
#include "support/HiTimer.h"

namespace kestrel {
namespace {

constexpr int kAtaAttempts = 13;
// Every fourth byte of the vendor buffer page of a drive that has the newer erase.
constexpr char kNewEraseSignature[] = "AEP NEWSupport";

}  // namespace

// Sizes the download loop uses: attempt 1 uses the caller's value, attempt 2 uses 1, and attempts
// 3 to 8 use 64. After that come 8, 7, 4, 1 and then 64 again for attempt 13. A value outside the
// list is kept unchanged.
int32_t NextMaxSector(int32_t attempt, int32_t maxSector) {
    if (attempt <= 1) return 1;
    if (attempt <= 7) return 64;
    // Later attempts walk through the sizes that some bridges and drivers accept.
    switch (maxSector) {
    case 1: return 64;
    case 64: return 8;
    case 8: return 7;
    case 7: return 4;
    case 4: return 1;
    default: return maxSector;
    }
}

MFlashThread::MFlashThread(const Platform& platform, const MF_THREAD_PARAMETER& param, std::function<void()> onTerminate)
    : p_(platform), param_(param), onTerminate_(std::move(onTerminate)) {
    // The same file the main window writes, as this writer builds the name for itself.
    std::string temp = p_.files->GetTempPath();
    // The temp path is capped at 1024 characters before the log name is appended.
    if (temp.size() > 1024) temp.resize(1024);
    sLogFile = temp + kDebugLogName;
}

MFlashThread::~MFlashThread() { WaitFor(); }

bool MFlashThread::Resume() {
    // While an unjoined worker exists, a second call starts nothing and reports success.
    if (thread_.joinable()) return true;
    // The worker shares the run's time from its first instruction on.
    p_.clock->ThreadJoining();
    std::optional<std::thread> t = p_.system->StartThread([this] { Run(); });
    if (!t) {
        p_.clock->ThreadLeaving();
        return false;
    }
    thread_ = std::move(*t);
    return true;
}

void MFlashThread::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

void MFlashThread::Run() {
    Execute();
    // The completion is posted before finished_ is set, so Finished being true means the post has
    // been made.
    if (onTerminate_) p_.ui->PostToGuiThread(onTerminate_);
    finished_ = true;
    p_.clock->ThreadLeaving();
}

void MFlashThread::Store(int32_t result) {
    if (param_.piResult != nullptr) *param_.piResult = result;
}

void MFlashThread::Log(const std::string& text) {
    if (logOpen_) AppendLogLine(*p_.files, *p_.clock, sLogFile, text, false);
}

void MFlashThread::Execute() {
    try {
        // A device with a download or erase job, or no device with a rescan job, runs a job. Every
        // other combination does nothing and leaves piResult as preset.
        if (param_.pDevice != nullptr) {
            if (param_.iJob == kJobDownload)
                DownloadJob();
            else if (param_.iJob == kJobErase)
                EraseJob();
        } else if (param_.iJob == kJobRescan) {
            // The result reads 1 as soon as the rescan starts, even if the rescan then throws;
            // nothing stores another value for it.
            Store(1);
            RescanJob();
        }
    } catch (const std::exception&) {
        // The caller reads the last stored result, or its preset.
    } catch (...) {
    }
}

void MFlashThread::DownloadJob() {
    HiTimer timer(*p_.clock, p_.ui);
    // Stays ATACMD_FAIL unless an attempt succeeds.
    int32_t result = ATACMD_FAIL;
    int32_t maxSector = param_.max_sector;
    // The file counts as open when its first line could be written; the later lines follow it.
    logOpen_ = AppendLogLine(*p_.files, *p_.clock, sLogFile,
                             Fmt(" Start UpdateFW , max_sector=%d, bIsNvme=%d, bIsNvmeIrstDriver=%d, fwslot=%d, commit action=%d\n",
                                 maxSector, param_.bIsNvme, param_.bIsNvmeIrstDriver, param_.iNvmeFwSlot, param_.iCommitAction),
                             false);
    TAtaDevice& dev = *param_.pDevice;
    if (param_.bIsNvme) {
        const int ret = NvmeDownload(dev);
        if (ret == 1) {
            result = ATACMD_OK;
        } else {
            result = ATACMD_FAIL;
            Log(Fmt("retry count = %d, iRet=%d (delay 1 sec) \n\n", 1, result));
            timer.WaitSeconds(1.0);
        }
        Log("End of Download FW image \n\n");
    } else {
        // Each attempt restages the whole image with the current maxSector and waits 1 second
        // after a failure.
        for (int attempt = 1; attempt <= kAtaAttempts; ++attempt) {
            result = FlashImageAta(dev, param_.pImage, param_.BinSize, static_cast<uint32_t>(maxSector), param_.iFlashMode,
                                   param_.bUpdateBoot, param_.bFwReboot);
            if (result == ATACMD_OK) {
                Log("End of Download FW image \n\n");
                break;
            }
            timer.WaitSeconds(1.0);
            maxSector = NextMaxSector(attempt, maxSector);
            Log(Fmt("retry%d : max_sector=%d \n", attempt, maxSector));
        }
    }
    // After a failed attempt the logged max_sector is the next size, not the one last tried;
    // clearing logOpen_ then silences any later Log call.
    Log(Fmt("End of UpdateFW , max_sector=%d , iRet=%Xh\n\n", maxSector, static_cast<uint32_t>(result)));
    logOpen_ = false;
    Store(result);
}

int MFlashThread::NvmeDownload(TAtaDevice& dev) {
    const auto slot = static_cast<uint8_t>(param_.iNvmeFwSlot);
    const auto commit = static_cast<uint8_t>(param_.iCommitAction);
    // The RST route narrows Target, Lun and PathId to 8 bits.
    if (param_.bIsNvmeIrstDriver)
        return dev.IrstFirmwareUpdate(param_.HA, static_cast<uint8_t>(param_.Target), commit, slot, param_.BinSize, param_.pImage,
                                      static_cast<uint8_t>(param_.Lun), static_cast<uint8_t>(param_.PathId));
    return dev.NvmeFirmwareUpdate(param_.pImage, param_.BinSize, commit, slot);
}

void MFlashThread::EraseJob() {
    HiTimer timer(*p_.clock, p_.ui);
    TAtaDevice& dev = *param_.pDevice;
    bool useNewErase = false;
    int32_t result = ATACMD_FAIL;
    // Support is queried again on each pass, but a match found on pass 1 keeps the newer erase for
    // pass 2.
    for (int pass = 1; pass <= 2; ++pass) {
        if (dev.QueryNewEraseSupport() == ATACMD_OK) {
            const uint8_t* rb = dev.GetReadBuffer();
            bool match = true;
            // The 14 signature characters (without the terminator) are compared with buffer bytes
            // 0, 4, 8 up to 52.
            for (size_t i = 0; i + 1 < sizeof(kNewEraseSignature); ++i)
                if (rb[i * 4] != static_cast<uint8_t>(kNewEraseSignature[i])) match = false;
            if (match) useNewErase = true;
        }
        result = useNewErase ? dev.EraseAllNew() : dev.EraseAllLegacy();
        // Ends on success or after the second pass, with a 1-second wait between passes.
        if (result == ATACMD_OK || pass == 2) break;
        timer.WaitSeconds(1.0);
    }
    Store(result);
}

void MFlashThread::RescanJob() {
    TDevMgr devMgr(p_);
    HiTimer timer(*p_.clock, p_.ui);
    // Only when a device path is given is that disk removed, with a 1-second wait before the
    // controllers are rescanned.
    if (!param_.sDevicePath.empty()) {
        devMgr.RemoveDiskDevice(param_.sDevicePath);
        timer.WaitMilliseconds(1000);
    }
    devMgr.RescanStorageControllers();
}

}  // namespace kestrel
