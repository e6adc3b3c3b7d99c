// The boot-time road of the Update handler: a package that does not flash from Windows leaves the
// image and a patched boot-time flasher in the system directory, registers the flasher to run at
// the next start, and asks for the reboot.
#include <algorithm>
#include <cstring>
#include <optional>

#include "app/KestrelMain.h"
#include "app/Texts.h"
#include "device/AtaDevice.h"
#include "support/BootFlasher.h"
#include "support/Format.h"

namespace kestrel {
namespace {

constexpr const char* kImageFileName = "FW.bin";
constexpr const char* kFlasherFileName = "NtMFlash.exe";
constexpr const char* kCopyProgramName = "\\SysWOW64\\CopyFile.exe";
constexpr int kCopyProgramSeconds = 60;

// A fixed-width text field of the drive table, up to its first zero byte.
std::string Field(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

void TKestrelMain::BootTimeRoad(TAtaDevice& device, size_t drive, const std::string& newFw, const std::string& fwExt) {
    IUi& ui = *p_.ui;
    IFiles& files = *p_.files;
    // A report box, or its text in the debug log in a silent run.
    const auto report = [&](const std::string& text, const char* title, uint32_t icon) {
        if (bSilent) WriteLog(text);
        else ui.MessageBox(LocalText(text, iLanguage == 1), title, MB_OK_FLAG | icon);
    };
    const DEV_INFO& info = m_DevInfo[std::min(drive, kMaxDrives - 1)];
    // The flasher would take an empty FW.bin as the image and report the drive updated.
    if (iBinSize == 0) {
        WriteLog("Boot-time installation: the image is empty, nothing is written\n");
        EndRun(exitcode::kNoFirmware);
        return;
    }

    const std::string systemDir = files.GetSystemDirectory();
    const size_t imageBytes = std::min<size_t>(iBinSize, imageBuffer_.size());
    // The deciphered image is the package's secret: only SYSTEM and administrators may read it.
    if (!files.WritePrivateFile(systemDir + "\\" + kImageFileName,
                                std::string_view(reinterpret_cast<const char*>(imageBuffer_.data()), imageBytes))) {
        report("Fail to write FW files into system !\n", "Error", MB_ICONERROR_FLAG);
        // A deployment system must not read "boot-time installation prepared" for this run.
        EndRun(exitcode::kFailure);
        return;
    }

    ProgramBytes slots[kBootFlasherSlots];
    for (size_t s = 0; s < kBootFlasherSlots; ++s) {
        const auto program = pkg_.Program(kBootFlasherPackageSlot[s]);
        slots[s] = {program.data(), program.size()};
    }

    // The drive through its own route, so the flasher learns the transport it really has.
    const char* devPath = DEV_PATH.empty() ? nullptr : DEV_PATH.c_str();
    if (gScanType == 1) {
        device.SelectPort(bDeployMode ? SCSI_PORT : info.order, nullptr, -1, SELECT_CSMI);
    } else if (info.bIsNvme && info.bIsNvmeIrstDriver) {
        device.SelectPort(info.order, nullptr, info.HA, SELECT_NVME);
    } else if (info.bIsNvme) {
        const std::string path = Field(info.DevicePath, sizeof info.DevicePath);
        device.SelectPort(info.order, path.c_str(), -1, SELECT_NVME);
    } else {
        device.SelectPort(info.order, devPath, -1, SELECT_ATA);
    }
    const int32_t protocol = device.GetProtocol();

    const uint32_t result = InstallBootFlasher(
        p_, osInfo_, slots, kFlasherFileName, bReBoot, bPreformat, bBeforePreformat, bBootcode, protocol, TrimText(fwExt),
        TrimText(newFw), Field(info.szSerial, sizeof info.szSerial), Field(info.szFwRev, sizeof info.szFwRev),
        Field(info.szModel, sizeof info.szModel), kImageFileName, [this](std::string_view line) { WriteLog(line); });
    if (result != BOOT_INSTALLED) {
        // A key that did not open is a failure too: the next start would not run the flasher.
        report(Fmt("[0x%X] Fail to write UPDATE files into system !\n", result), "Error", MB_ICONERROR_FLAG);
        EndRun(exitcode::kFailure);
        return;
    }

    // A 32-bit process on 64-bit Windows wrote both files into SysWOW64 (its view of System32):
    // the copy program takes them where the boot-time run looks. A 64-bit process wrote them there
    // itself, and copying would put stale SysWOW64 files over them.
    const bool wow64 = osInfo_.IsWow64() && !p_.system->Is64BitProcess();
    // Asking for the reboot is only right when the boot-time run will find its flasher and image.
    const std::string bootDir = wow64 ? files.GetWindowsDirectory() + "\\Sysnative" : systemDir;
    const auto same = [&](const std::string& name, const std::optional<std::string>& want) {
        const auto got = files.ReadWholeFile(bootDir + "\\" + name);
        if (got && want && *got == *want) return true;
        WriteLog(Fmt("%s\\%s is not the file this run wrote: the boot-time run would not find it", bootDir.c_str(), name.c_str()));
        return false;
    };
    const std::string image(reinterpret_cast<const char*>(imageBuffer_.data()), imageBytes);
    if ((wow64 && !RunCopyProgram()) || !same(kImageFileName, image) ||
        !same(kFlasherFileName, files.ReadWholeFile(systemDir + "\\" + kFlasherFileName))) {
        // The registration goes again: at the next start Windows would run a flasher that is not
        // there, or a stale one of an earlier run with its stale image.
        UnregisterBootFlasher(p_, kFlasherFileName, [this](std::string_view line) { WriteLog(line); });
        report("Fail to write UPDATE files into system !\n", "Error", MB_ICONERROR_FLAG);
        EndRun(exitcode::kFailure);
        return;
    }

    uint32_t ignored = 0;
    p_.system->EnableShutdownPrivilege(ignored);
    report("WARNING: THIS PROCESS WILL UPDATE THE FIRMWARE ON YOUR SSD.THERE IS A RISK DURING FIRMWARE UPDATE PROCESS.YOUR SSD "
           "MAY NOT FUNCTION PROPERLY IF THE FIRMWARE PROCESS IS INTERRUPTED FOR ANY REASON.AS WE PROVIDES NO WARRANTY FOR THE DATA "
           "ON YOUR DRIVE, IT IS STRONGLY RECOMMENDED THAT YOU SHOULD BACKUP ALL IMPORTANT FILES IN ADVANCE.",
           "Information", MB_ICONINFORMATION_FLAG);
    // Asked even in a silent run: only the user can agree to a reboot. It comes once the run has
    // written its exit line and log archive.
    if (ui.MessageBox("The update process needs to REBOOT your computer. Do you want to reboot NOW ?\n", "Question",
                      MB_YESNO_FLAG | MB_ICONQUESTION_FLAG) == ID_YES) {
        ePowerAtExit_ = PowerAction::Reboot;
        WriteLog("Reboot once the result is recorded\n");
    }

    EndRun(iErrorLevel);
}

bool TKestrelMain::RunCopyProgram() {
    IFiles& files = *p_.files;
    const std::string copyPath = files.GetWindowsDirectory() + kCopyProgramName;
    const size_t slot = ChooseCopyProgramSlot(osInfo_.GetOsVersionCode());
    const auto copy = pkg_.Program(slot);
    if (copy.empty()) {
        WriteLog(Fmt("The package holds no copy program for this Windows (program slot %zu)", slot));
        return false;
    }
    if (!files.WriteWholeFile(copyPath, std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size()))) {
        WriteLog(Fmt("%s cannot be written", copyPath.c_str()));
        return false;
    }
    // By the system directory's full path: a bare name is looked for in the current folder first.
    const std::string cmd = files.GetSystemDirectory() + "\\cmd.exe";
    const ProcessHandle process = p_.system->StartHiddenProcess(cmd, "\"" + cmd + "\" /c \"" + copyPath + "\"");
    if (process == 0) {
        WriteLog(Fmt("%s cannot be started (Windows error %u)", copyPath.c_str(), p_.system->GetLastError()));
        return false;
    }
    // Waited for, with a bound: a copy program that hangs must not hold the run for good. The
    // window's messages flow between the short waits.
    uint32_t exitCode = 0;
    bool ended = false;
    for (int i = 0; i < kCopyProgramSeconds * 10 && !ended; ++i) {
        ended = p_.system->WaitForProcess(process, 100, exitCode);
        if (!ended) p_.ui->ProcessMessages();
    }
    p_.system->CloseProcess(process);
    if (!ended) {
        WriteLog(Fmt("%s did not end within %d seconds", copyPath.c_str(), kCopyProgramSeconds));
        return false;
    }
    WriteLog(Fmt("%s ended with exit code %u", copyPath.c_str(), exitCode));
    return true;
}

}  // namespace kestrel
