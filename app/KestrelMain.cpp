#include "app/KestrelMain.h"

#include "app/CommandLine.h"
#include "app/Texts.h"
#include "package/PackageOptions.h"
#include "support/Big5.h"
#include "support/DebugLog.h"
#include "support/Format.h"
#include "support/ResultRecords.h"

namespace kestrel {
namespace {

constexpr uint32_t kErrorAccessDenied = 5;

}  // namespace

TKestrelMain::TKestrelMain(const Platform& platform, PackageView package, std::vector<std::string> args)
    : p_(platform),
      pkg_(package),
      args_(std::move(args)),
      timer_(*platform.clock, platform.ui),
      osInfo_(platform),
      imageBuffer_(kImageBufferSize, 0) {
    // The window's WM_POWERBROADCAST handler lives exactly as long as the window object. Tools that
    // only scan build the object without a ui.
    if (p_.ui) p_.ui->SetPowerBroadcastHandler([this](uint32_t event) { return WMPowerBroadcast(event); });
    BuildWindow();
}

TKestrelMain::~TKestrelMain() {
    if (p_.ui) {
        // The window may outlive this object (the adapter is the platform's): nothing of it may call
        // back into a window object that is gone.
        p_.ui->SetPowerBroadcastHandler(nullptr);
        p_.ui->SetEventHandler(nullptr);
        p_.ui->SetDrawHandler(nullptr);
        p_.ui->SetMeasureHandler(nullptr);
        p_.ui->SetCloseQueryHandler(nullptr);
    }
    DestroyDeviceObject();
    if (instanceMutex_ != 0 && p_.ui) p_.ui->CloseMutex(instanceMutex_);
    if (instanceLock_ != 0) p_.files->UnlockFile(instanceLock_);
}

std::string TKestrelMain::Text(const std::string& english) const { return LocalText(english, iLanguage == 1); }

void TKestrelMain::WriteLog(std::string_view text) {
    if (!bLogEnabled) return;
    // Chinese texts go to the log in Big5, as the log's readers expect.
    std::string removed;
    AppendLogLine(*p_.files, *p_.clock, sLogFile, ToBig5(text), true, &removed);
    if (!removed.empty() && !startupArchived_) startupNotes_.push_back(removed);
}

void TKestrelMain::EndRun(int32_t code) {
    iErrorLevel = code;
    p_.ui->RequestQuit();
    runEnded_ = true;
}

bool TKestrelMain::FormCreate() {
    IUi& ui = *p_.ui;
    bool existed = false;
    instanceMutex_ = ui.CreateNamedMutex(kInstanceMutexName, existed);
    bool otherCopy = false;
    if (existed) {
        const OwnerKind owner = instanceMutex_ != 0 ? ui.MutexOwner(instanceMutex_) : OwnerKind::kUnknown;
        if (TrustedOwner(owner)) {
            otherCopy = true;
        } else {
            // Any user may create the name first (in session 0 it is global): that is no copy of
            // this program, and must not end every run. The copies meet at the lock file instead.
            bool held = false;
            const std::string lockPath = p_.files->GetWindowsDirectory() + "\\" + kInstanceLockName;
            instanceLock_ = p_.files->LockFile(lockPath, held);
            otherCopy = held;
            if (!held)
                startupNotes_.push_back(Fmt("The mutex %s was made by %s, not by a copy of this program: ignored; %s %s",
                                            kInstanceMutexName,
                                            owner == OwnerKind::kUnknown ? "an account whose mutex this program may not read"
                                                                         : "another account",
                                            instanceLock_ != 0 ? "the copies meet at" : "the lock file could not be made:",
                                            lockPath.c_str()));
        }
    }
    if (otherCopy) {
        if (instanceMutex_ != 0) ui.CloseMutex(instanceMutex_);
        instanceMutex_ = 0;
        const std::string title = ui.ApplicationTitle();
        bShowMainWindow = false;
        ui.BringOtherInstanceToFront("TApplication", title);
        ui.RequestQuit();
        runEnded_ = true;
        return false;
    }
    return true;
}

bool TKestrelMain::InitPackageOptions() {
    std::string error;
    if (!ReadPackageOptions(pkg_, *this, error)) {
        p_.ui->MessageBox(Fmt("The package options cannot be read: %s.", error.c_str()), p_.ui->ApplicationTitle(),
                          MB_OK_FLAG | MB_ICONERROR_FLAG);
        return false;
    }
    if (bDeployMode) {
        p_.ui->SetSystemMenu(false);
        p_.ui->SetCaption("Updating firmware");
    } else {
        p_.ui->SetSystemMenu(true);
        p_.ui->SetCaption(Fmt("%s (%s)", pkg_.sTitle().c_str(), pkg_.sVersion().c_str()));
    }
    tmrCloseMsgInterval = static_cast<uint32_t>(iCloseMsgSeconds) * 1000u;

    iBinStart = 0;
    iBinSize = 0;
    iErrorLevel = exitcode::kOk;
    bErase = false;
    DestroyDeviceObject();
    bPowerGuard = false;
    DEV_PATH.clear();
    gScanType = 0;
    bEndOfUpdate = false;
    bLogEnabled = true;

    // sLogFile is set only once it names the log: a run that stops before has no log of its own,
    // and its archive steps must not touch what an earlier run left.
    const std::string tempDir = p_.files->GetTempPath();
    GetModelName(pkg_, *this, error);
    if (!error.empty()) {
        bLogEnabled = false;
        iErrorLevel = exitcode::kNotStarted;
        p_.ui->MessageBox(Fmt("The package cannot be read: %s.", error.c_str()), p_.ui->ApplicationTitle(),
                          MB_OK_FLAG | MB_ICONERROR_FLAG);
        return false;
    }
    sLogFile = tempDir + kDebugLogName;
    WriteLog(Fmt("GetModelName : gModelName=[%s] ", gModelName.c_str()));
    bNextDrive = false;
    return true;
}

void TKestrelMain::StartUp() {
    startUpRan_ = true;
    bIsSataIrst = 0;
    iOsVersionCode = osInfo_.GetOsVersionCode();
    if (!InitPackageOptions()) {
        EndRun(exitcode::kNotStarted);
        return;
    }
    WriteLog(Fmt("Init Vars done, OS: %Xh", iOsVersionCode));
    iErrorLevel = exitcode::kStartupOrDeclined;
    ArchiveLogStep();
    startupArchived_ = true;
    // What the first lines found must stay in this run's archive, which the exit replaces.
    for (const std::string& note : startupNotes_) WriteLog(note);
    startupNotes_.clear();

    Label1.SetCaption(Text("Please select target device"));
    lblUpdateMsg.SetCaption(Text("it will be updated from"));
    lblTo.SetCaption(Text("To"));
    lblMsg.SetCaption(Text("Message"));
    cmdUpdate.SetCaption(Text("Update"));
    cmdClose.SetCaption(Text("Close"));

    WriteLog("Check usage ...");
    if (!ParseCommandLine(*this)) return;
    if (bVersionOnly) {
        // An earlier run's version file must not stand for this run's answer: a run that cannot
        // write its own leaves none.
        const std::string ini = VersionIniPath(*p_.files);
        if (p_.files->FileExists(ini) && !p_.files->DeleteFile(ini)) WriteLog(Fmt("The earlier version file %s cannot be removed", ini.c_str()));
    }

    if (bSilent || iVisualStyle == 20) {
        bShowMainWindow = false;
        bSilent = true;
    }

    if (iImageCount == 0) {
        if (ShowStartupBoxes()) p_.ui->MessageBox(Text("No F/W in executable !"), "Error", MB_OK_FLAG | MB_ICONERROR_FLAG);
        EndRun(exitcode::kNoFirmware);
        return;
    }

    WriteLog("New AtaDevice ...");
    DestroyDeviceObject();
    if (!CreateDeviceObject()) {
        if (ShowStartupBoxes())
            p_.ui->MessageBox(Text("Device object initialize failed !"), Text("Error ..."), MB_OK_FLAG | MB_ICONERROR_FLAG);
        EndRun(exitcode::kFailure);
        return;
    }
    pAtaDevice->iVisualStyle = iVisualStyle;

    uint32_t lastError = pAtaDevice->dwLastError;
    if (osInfo_.bIsNT && !osInfo_.IsAdministrator()) lastError = kErrorAccessDenied;
    if (lastError == kErrorAccessDenied) {
        WriteLog("bNAdmin !");
        if (ShowStartupBoxes())
            p_.ui->MessageBox(Text("Access denied ! You must have administrator privilege to flash SSD."), Text("Error ..."),
                              MB_OK_FLAG | MB_ICONERROR_FLAG);
        EndRun(exitcode::kFailure);
        return;
    }

    ScanAndHandOver();
}

void TKestrelMain::FormDestroy() {
    // A second instance that quit at once never read its options: it must not touch the log that
    // the running instance is writing.
    if (startUpRan_) {
        WriteLog(Fmt("%s (%s)", pkg_.sTitle().c_str(), pkg_.sVersion().c_str()));
        WriteLog(Fmt("EXIT_ERROR: 0x%X\n", static_cast<uint32_t>(iErrorLevel)));
        ArchiveLogStep();
    }
    DestroyDeviceObject();
    p_.ui->SetMainWindowVisible(false);
    PowerActionAtExit();
}

void TKestrelMain::PowerActionAtExit() {
    const PowerAction action = ePowerAtExit_;
    ePowerAtExit_ = PowerAction::None;
    if (action == PowerAction::None) return;
    // Everything the run leaves is written: the forced reboot or shutdown may end it now. A failure
    // goes to a fresh text log, which the next run's archive step takes up.
    const bool ok = action == PowerAction::Reboot ? osInfo_.Reboot() : osInfo_.Shutdown();
    if (!ok) WriteLog(action == PowerAction::Reboot ? "The reboot was refused\n" : "The shutdown was refused\n");
}

uint32_t TKestrelMain::WMPowerBroadcast(uint32_t event) {
    if (!bPowerGuard || event == kPbtApmQuerySuspendFailed) return 0;
    const char* text = "Firmware is updating, all power change events are denied !";
    if (bSilent)
        WriteLog(text);
    else
        p_.ui->MessageBox(text, "Warning", MB_OK_FLAG | MB_ICONINFORMATION_FLAG | MB_TOPMOST_FLAG);
    return kBroadcastQueryDeny;
}

void TKestrelMain::ArchiveLogStep() {
    // A run whose log never started has nothing of its own to pack.
    if (!bLogEnabled || sLogFile.empty()) return;
    std::string refused;
    if (ArchiveLog(*p_.files, *p_.clock, sLogFile, &refused) == ArchiveResult::kLogRefused && !startupArchived_)
        startupNotes_.push_back(refused);
}

bool TKestrelMain::CreateDeviceObject() {
    try {
        pAtaDevice = std::make_unique<TAtaDevice>(p_);
    } catch (...) {
        // Whatever a system library throws while the device layer starts, the run ends with
        // "Device object initialize failed !" and 1, not with an exception box.
        pAtaDevice.reset();
        return false;
    }
    return true;
}

void TKestrelMain::DestroyDeviceObject() { pAtaDevice.reset(); }

}  // namespace kestrel
