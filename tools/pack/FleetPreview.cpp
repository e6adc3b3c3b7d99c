/*
 * Runs a described machine through the updater's package options, command line and drive scan on a
 * simulated platform, and reports which drives the package would update, with no window and no
 * update. PreviewMachine builds the SimMachine and drives TKestrelMain in the order the run needs:
 * options, command line, ATA device, scan, then the drive list. It then reads the drive table back
 * into DrivePreview entries. Any exception becomes the preview's error text.
 */
#include "tools/pack/FleetPreview.h"

#include <cstring>
#include <exception>
#include <memory>

#include "app/CommandLine.h"
#include "app/KestrelMain.h"
#include "sim/SimMachine.h"

namespace kestrel::pack {
namespace {

// Cuts at the first zero or at width, whichever comes first, then strips trailing spaces and
// zeros, so a blank-padded "WD10   " gives "WD10".
std::string Text(const char* p, size_t width) {
    std::string s(p, strnlen(p, width));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

MachinePreview PreviewMachine(const std::string& machineText, std::span<const uint8_t> block, size_t slotSize,
                              const std::vector<std::string>& args, std::optional<std::filesystem::path> stateDir) {
    MachinePreview out;
    try {
        sim::SimOptions options;
        options.stateDir = std::move(stateDir);
        sim::SimMachine machine(sim::SimMachine::ParseDescription(machineText), options);
        // Only the scan and the drive list run: no window, no update, nothing kept.
        TKestrelMain m(machine.platform(), PackageView(block, slotSize), args);
        // A failure here or in the command-line step returns before the scan, with no drives.
        if (!m.InitPackageOptions()) {
            out.error = "the package's options cannot be read";
            return out;
        }
        if (!ParseCommandLine(m)) {
            out.error = "the command line ends the run before the scan";
            return out;
        }
        m.pAtaDevice = std::make_unique<TAtaDevice>(machine.platform());
        m.pAtaDevice->iVisualStyle = m.iVisualStyle;
        m.ScanDrivesStep();
        out.scanType = m.gScanType;
        out.count = m.gCount;
        // The drive list is filled only when the scan counted drives. Its selected position picks
        // the one drive a manual run would update.
        if (m.gCount > 0) m.RefreshComboBox();
        const PackageView pkg(block, slotSize);
        const bool automatic = m.bAutoMode && !m.bDeployMode;
        const int pos = m.cboDrives.ItemIndex();
        // selected stays -1 when nothing is selected or the position reaches kMaxDrives, so no
        // index matches it.
        const int32_t selected = m.gCount > 0 && pos >= 0 && pos < static_cast<int>(kMaxDrives) ? m.iItemDrive[static_cast<size_t>(pos)] : -1;
        for (size_t i = 0; i < m.Count(); ++i) {
            const DEV_INFO& e = m.m_DevInfo[i];
            DrivePreview d;
            d.model = Text(e.szModel, sizeof e.szModel);
            d.revision = Text(e.szFwRev, sizeof e.szFwRev);
            d.serial = Text(e.szSerial, sizeof e.szSerial);
            d.route = m.gScanType == 1 ? "csmi" : !e.bIsNvme ? "ata" : e.bIsNvmeIrstDriver ? "nvme-rst" : "nvme-inbox";
            d.eligible = e.bExisted == 1 && e.bEnabled == 1;
            if (d.eligible) d.target = pkg.NEW_FW(e.iImageIndex);
            // In automatic mode every eligible drive updates; otherwise only the eligible drive at
            // the selected index does.
            d.updates = d.eligible && (automatic || static_cast<int32_t>(i) == selected);
            out.drives.push_back(d);
        }
    } catch (const std::exception& e) {
        // Drives read before the exception stay in the result alongside the error.
        out.error = e.what();
    }
    return out;
}

}  // namespace kestrel::pack
