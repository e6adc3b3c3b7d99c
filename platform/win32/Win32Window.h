#pragma once
// The main window's controls on Windows: one child window per control, created on the control's
// first update, laid out in logical pixels scaled to the window's DPI.
#include <map>
#include <optional>
#include <string>

#include "platform/UiControls.h"
#include "platform/win32/Win32Api.h"

namespace kestrel::win32 {

// Resource ids of the window's art (res/kestrel.rc.in). The program's icon has the lowest icon id,
// so it is the executable's first icon group, the one Explorer shows for the file.
constexpr int kProgramIconResource = 100;
constexpr int kBannerResource = 101;
constexpr int kIconResourceBase = 110;  // + icon index of the drive list

// A control's child-window id is this plus its id in the logic, so that no control answers to IDOK
// or IDCANCEL, which the dialog keys (Enter, Esc) send.
constexpr int kControlIdBase = 1000;

struct Win32Window {
    struct Control {
        UiControlState st;
        HWND hwnd = nullptr;
        bool hot = false;       // mouse over a glow button
        int dropItemHeight = 0; // a list's dropped items, as the logic measured them (logical)
    };
    int dpi = 96;
    int clientWidth = 0, clientHeight = 0;  // logical
    bool placed = false;                    // centred once
    std::map<int, Control> controls;
    std::optional<UiControlState> creating;  // answers WM_MEASUREITEM during creation
    HFONT font = nullptr, bold = nullptr;
    HBITMAP banner = nullptr;
    std::map<int, HICON> icons;  // by index, at the current DPI
    HWND savedFocus = nullptr;   // the control that had the focus when the window was deactivated

    int S(int v) const { return ::MulDiv(v, dpi, 96); }
    ~Win32Window();
    void FreeGdi();
};

}  // namespace kestrel::win32
