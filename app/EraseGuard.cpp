// Whether an erase could reach the drive Windows runs from. The scan's system-drive flag answers
// only where the scan could tell; an erase (erase-all, before- and after-preformat) reads every
// "cannot tell" as "it may be": a refused erase costs a deployment one run, a wrong one costs the
// machine.
#include <string>

#include "app/KestrelMain.h"
#include "package/RevisionRules.h"
#include "support/Format.h"

namespace kestrel {

bool TKestrelMain::EraseMayHitSystemDrive(const DEV_INFO& d) {
    if (d.bIsSystemDrive) {
        WriteLog("System drive check: this drive holds the system volume\n");
        return true;
    }
    TDevMgr* mgr = pAtaDevice ? pAtaDevice->GetDevMgr() : nullptr;
    if (mgr == nullptr) {
        WriteLog("System drive check: no device object to ask, the drive is taken as possibly the system drive\n");
        return true;
    }
    const std::string sys = p_.files->GetSystemDirectory();
    const size_t colon = sys.find(':');
    const std::string volume = colon == std::string::npos ? std::string() : "\\\\.\\" + sys.substr(0, colon + 1);
    const int32_t systemDisk = volume.empty() ? -1 : mgr->GetDeviceNumber(volume.c_str());
    if (systemDisk < 0) {
        WriteLog(Fmt("System drive check: the disk of the system volume %s cannot be queried, every drive is taken as possibly "
                     "the system drive\n",
                     volume.empty() ? sys.c_str() : volume.c_str()));
        return true;
    }

    if (gScanType == 1) {
        // A drive behind a CSMI controller is no disk of its own to Windows; the system disk may be
        // a volume of the same controller, which Windows lists with the controller's SCSI port.
        const REG_DATA* records = mgr->GetDiskList();
        const int32_t n = records != nullptr ? mgr->GetDiskCount() : 0;
        for (int32_t i = 0; i < n; ++i) {
            if (mgr->GetDeviceNumber(records[i].DevicePath) != systemDisk) continue;
            const int32_t port = records[i].scsiAddress.PortNumber;
            if (port != static_cast<int32_t>(d.HA)) return false;
            WriteLog(Fmt("System drive check: the system disk sits on SCSI port %d, the controller port of this drive, which is "
                         "taken as possibly the system drive\n",
                         port));
            return true;
        }
        WriteLog(Fmt("System drive check: the system disk (number %d) is not in the disk list, so its controller port is unknown: "
                     "this drive is taken as possibly the system drive\n",
                     systemDisk));
        return true;
    }

    // The disk the drive is opened through: the deployment's path, or the drive's own.
    const std::string path = !DEV_PATH.empty() ? DEV_PATH : FieldText(d.DevicePath, sizeof d.DevicePath);
    const int32_t disk = mgr->GetDeviceNumber(path.c_str());
    if (disk < 0) {
        WriteLog(Fmt("System drive check: the disk %s cannot be queried, it is taken as possibly the system drive\n", path.c_str()));
        return true;
    }
    if (disk == systemDisk) {
        WriteLog(Fmt("System drive check: disk %d holds the system volume\n", disk));
        return true;
    }
    return false;
}

}  // namespace kestrel
