/*
 * Shows the main window in one of five named states with made-up content, so its look can be
 * checked without a drive or an update. It builds the window over a package cut from the program's
 * own block, in which one constraint record names the first drive's model. It then fills the
 * captions and a two-drive table, and lets either the selection code or fixed captions set the
 * update line. It applies the deployment and updating adjustments only after FormShow. Finally it
 * pumps the UI loop until something asks to quit, or until the optional close timer does.
 */
#include "app/WindowGallery.h"

#include <algorithm>
#include <cstring>

#include "app/KestrelMain.h"
#include "device/AtaDevice.h"
#include "app/Texts.h"
#include "package/FwPackage.h"

namespace kestrel {
namespace {

constexpr uint32_t kGalleryCloseTimer = 0x6A11;

// Zero-fills the fixed-width field, then copies at most width bytes. A text as long as the field
// or longer keeps no terminating zero: a 10-byte field given the 16-character model holds its
// first 10 characters.
void Put(char* field, size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// A zeroed entry marked present, with the same text in both model fields and the HA and Target as
// given.
DEV_INFO Drive(const std::string& model, const std::string& fw, uint16_t ha, uint16_t target, bool system) {
    DEV_INFO d;
    std::memset(&d, 0, sizeof d);
    d.bExisted = 1;
    // No disk of the machine: the selection opens nothing.
    d.order = -1;
    Put(d.szCheckModel, sizeof d.szCheckModel, model);
    Put(d.szModel, sizeof d.szModel, model);
    Put(d.szFwRev, sizeof d.szFwRev, fw);
    d.HA = ha;
    d.Target = target;
    d.bIsSystemDrive = system ? 1 : 0;
    return d;
}

// A package whose one constraint record admits the model "KESTREL K2 480GB".
std::vector<uint8_t> GalleryPackage() {
    const auto own = OwnPackageBlock();
    // Takes at most the first 0x391A bytes of the program's own block; a shorter block is returned
    // unchanged by the next line, with no record rewritten.
    std::vector<uint8_t> b(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(0x391A, own.size())));
    if (b.size() < 0x391A) return b;
    // Clears the whole first constraint record, then writes the model at record offset 16 without
    // a terminator; the bytes after it stay zero from the clear.
    std::memset(&b[pkg::kRecords], 0, pkg::kRecordSize);
    const char model[] = "KESTREL K2 480GB";
    std::memcpy(&b[pkg::kRecords + 16], model, sizeof model - 1);
    return b;
}

}  // namespace

const std::vector<std::string>& GalleryStates() {
    static const std::vector<std::string> s = {"drives", "notallowed", "updating", "deploy", "chinese"};
    return s;
}

int RunWindowGallery(const Platform& platform, const std::string& state, uint32_t closeAfterMs,
                     const std::function<void()>& onShown) {
    const auto& states = GalleryStates();
    // An unknown state returns 2 before any window or package is built.
    if (std::find(states.begin(), states.end(), state) == states.end()) return 2;
    const std::vector<uint8_t> block = GalleryPackage();
    // block is declared before w, so it lives as long as the window does.
    TKestrelMain w(platform, PackageView(block), {});
    IUi& ui = *platform.ui;
    const bool chinese = state == "chinese";
    w.iImageCount = 1;
    w.iLanguage = chinese ? 1 : 0;
    w.bDeployMode = state == "deploy";
    // As the package options leave the frame: no system menu in deployment runs.
    ui.SetSystemMenu(!w.bDeployMode);
    ui.SetCaption(w.bDeployMode ? "Updating firmware" : "Kestrel SSD Update (v1.0.0.1)");
    const auto text = [&](const std::string& english) { return LocalText(english, chinese); };
    w.Label1.SetCaption(text("Please select target device"));
    w.lblTo.SetCaption(text("To"));
    w.lblMsg.SetCaption(text("Message"));
    w.cmdUpdate.SetCaption(text("Update"));
    w.cmdClose.SetCaption(text("Close"));

    w.m_DevInfo[0] = Drive("KESTREL K2 480GB", "K2R0.90", 0, 0, true);
    w.m_DevInfo[1] = Drive("GENERIC SATA SSD 256GB", "SBFM61.3", 1, 0, false);
    w.gCount = 2;
    // gCount is set first, so the list is rebuilt with both drives.
    w.RefreshComboBox();

    // The update line as the selection leaves it for the chosen drive.
    const bool notAllowed = state == "notallowed";
    if (notAllowed) {
        // The selection itself shows the ineligible drive, over a device object without disks.
        w.pAtaDevice = std::make_unique<TAtaDevice>(platform, nullptr, 0);
        w.cboDrives.SetItemIndex(1);
        // The handler is called directly after the index is set, so the update line comes from the
        // selection code for the second drive.
        w.cboDrivesChange();
    } else {
        w.lblUpdateMsg.SetCaption(text("It will be updated from"));
        w.lblOldFW.SetCaption("K2R0.90");
        w.lblNewFW.SetCaption("K2R1.00");
        w.Label5.SetCaption("KESTREL K2 480GB");
        w.Label6.SetCaption("K2R0.90");
        w.Label7.SetCaption("K2R1.00");
    }
    w.FormShow();
    if (w.bDeployMode) {
        // Timer1 would start the update; the gallery only shows the panel at work.
        w.Timer1.SetEnabled(false);
        w.ProgressBar1.SetPosition(60);
    }
    if (state == "updating") {
        w.cmdUpdate.SetEnabled(false);
        w.ShowStatus("FW updating ...");
        w.ShowProgressLine();
        w.ProgressBar2.SetPosition(40);
        w.lblPercent.SetCaption("40%");
    }
    ui.SetMainWindowVisible(true);
    if (onShown) onShown();
    // The callback holds ui by reference; the timer is killed right after the loop, before ui can
    // go away. A zero time sets no timer, and the loop then runs until something else asks to
    // quit.
    if (closeAfterMs > 0) ui.SetTimer(kGalleryCloseTimer, closeAfterMs, [&ui] { ui.RequestQuit(); });
    ui.RunMessageLoop();
    ui.KillTimer(kGalleryCloseTimer);
    ui.SetMainWindowVisible(false);
    return 0;
}

}  // namespace kestrel
