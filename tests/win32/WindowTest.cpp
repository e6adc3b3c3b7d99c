// The main window's controls on Windows: created from their state, wide texts, the client size,
// the owner-draw callback and the events.
#include <gtest/gtest.h>

#include "platform/win32/Win32Platform.h"

namespace kestrel::win32 {
namespace {

HINSTANCE Self() { return ::GetModuleHandleA(nullptr); }

UiControlState State(int id, UiKind kind, const std::string& name, int left, int top, int width, int height) {
    UiControlState s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    s.left = left;
    s.top = top;
    s.width = width;
    s.height = height;
    return s;
}

std::wstring TextOf(HWND h) {
    wchar_t buf[256] = {};
    ::GetWindowTextW(h, buf, 256);
    return buf;
}

TEST(Win32WindowTest, ControlsTextsAndClientArea) {
    Win32Ui ui(Self());
    ui.SetClientSize(449, 190);
    RECT client{};
    ::GetClientRect(ui.MainWindow(), &client);
    const int dpi = static_cast<int>(::GetDeviceCaps(::GetDC(nullptr), LOGPIXELSX));
    EXPECT_EQ(client.right, ::MulDiv(449, dpi, 96));
    EXPECT_EQ(client.bottom, ::MulDiv(190, dpi, 96));
    EXPECT_NE(::GetWindowLongPtrW(ui.MainWindow(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

    // A Chinese caption reaches the control as the same wide text.
    UiControlState label = State(5, UiKind::Label, "lblTo", 12, 141, 20, 16);
    label.text = "到";
    ui.UpdateControl(label);
    HWND h = ui.ControlWindow(5);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(::GetDlgItem(ui.MainWindow(), kControlIdBase + 5), h);
    EXPECT_EQ(TextOf(h), std::wstring(L"\x5230"));
    // A label never wraps its text.
    EXPECT_EQ(::GetWindowLongPtrW(h, GWL_STYLE) & SS_TYPEMASK, SS_LEFTNOWORDWRAP);
    label.text = "更新";
    label.visible = false;
    ui.UpdateControl(label);
    EXPECT_EQ(TextOf(h), std::wstring(L"\x66F4\x65B0"));
    EXPECT_FALSE(::IsWindowVisible(h));

    const UiSize size = ui.MeasureText("It will be updated from", false);
    EXPECT_GT(size.cx, 60);
    EXPECT_GE(size.cy, 13);
    EXPECT_GT(ui.MeasureText("It will be updated from", true).cx, size.cx - 1);
}

TEST(Win32WindowTest, ListDrawsThroughTheHandlerAndReportsChoices) {
    Win32Ui ui(Self());
    ui.SetClientSize(449, 190);
    std::vector<UiDrawItem> drawn;
    ui.SetDrawHandler([&](const UiDrawItem& item) {
        drawn.push_back(item);
        UiDrawOp fill;
        fill.rect = item.rect;
        fill.color = 0x00CCFF;
        return std::vector<UiDrawOp>{fill};
    });
    std::vector<std::pair<int, int>> events;
    ui.SetEventHandler([&](int control, UiEvent event, int value) {
        if (event == UiEvent::SelectionChange) events.emplace_back(control, value);
    });
    UiControlState list = State(7, UiKind::ComboBox, "cboDrives", 8, 96, 433, 38);
    list.itemHeight = 32;
    list.items = {"(S)  0-0-0-0 A", "(M)  1-0-0-0 B"};
    list.itemIndex = 1;
    ui.UpdateControl(list);
    HWND h = ui.ControlWindow(7);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(::SendMessageW(h, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(::SendMessageW(h, CB_GETCURSEL, 0, 0), 1);
    const int dpi = static_cast<int>(::GetDeviceCaps(::GetDC(nullptr), LOGPIXELSX));
    EXPECT_GE(::SendMessageW(h, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0), ::MulDiv(32, dpi, 96));

    ui.SetMainWindowVisible(true);
    ::RedrawWindow(ui.MainWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    ui.ProcessMessages();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back().control, 7);
    EXPECT_EQ(drawn.back().item, 1);
    // The fill the handler asked for is on the screen, in the list's selection field.
    HDC dc = ::GetDC(h);
    const COLORREF px = ::GetPixel(dc, ::MulDiv(200, dpi, 96), ::MulDiv(15, dpi, 96));
    ::ReleaseDC(h, dc);
    EXPECT_EQ(px, static_cast<COLORREF>(0x00CCFF));

    // A choice the user makes reaches the logic with the chosen position.
    ::SendMessageW(h, CB_SETCURSEL, 0, 0);
    ::SendMessageW(ui.MainWindow(), WM_COMMAND, MAKEWPARAM(kControlIdBase + 7, CBN_SELCHANGE), reinterpret_cast<LPARAM>(h));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(7, 0));
    ui.SetMainWindowVisible(false);
}

// The dropped list's items are as high as the program measures them, asked with the list's id.
TEST(Win32WindowTest, ListItemHeightComesFromTheProgram) {
    Win32Ui ui(Self());
    ui.SetClientSize(449, 190);
    std::vector<int> asked;
    ui.SetMeasureHandler([&](int control, int) {
        asked.push_back(control);
        return 25;
    });
    UiControlState list = State(9, UiKind::ComboBox, "cboDrives", 8, 96, 433, 38);
    list.itemHeight = 32;
    list.items = {"a", "b"};
    ui.UpdateControl(list);
    HWND h = ui.ControlWindow(9);
    ASSERT_NE(h, nullptr);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 9);
    const int dpi = static_cast<int>(::GetDeviceCaps(::GetDC(nullptr), LOGPIXELSX));
    EXPECT_EQ(::SendMessageW(h, CB_GETITEMHEIGHT, 0, 0), ::MulDiv(25, dpi, 96));
    // The selection field keeps the form's height (Wine adds its frame to it).
    EXPECT_GE(::SendMessageW(h, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0), ::MulDiv(32, dpi, 96));
}

// The window as a dialog to the keyboard. The focus starts on the list; Tab goes to Update and back;
// Enter clicks the focused button and nothing else; Esc closes. A control under another one (the
// drive list under the status line) or outside the client area (the Update button below the
// deployment panel) can take neither the focus nor input, though the program's state of it stays.
TEST(Win32WindowTest, KeyboardAndCoveredControls) {
    Win32Ui ui(Self());
    ui.SetClientSize(449, 190);
    std::vector<std::pair<int, UiEvent>> events;
    ui.SetEventHandler([&](int control, UiEvent event, int) { events.emplace_back(control, event); });
    bool closeAllowed = false;
    int closeAsked = 0;
    ui.SetCloseQueryHandler([&] {
        ++closeAsked;
        return closeAllowed;
    });
    UiControlState list = State(8, UiKind::ComboBox, "cboDrives", 8, 96, 433, 38);
    list.itemHeight = 32;
    list.items = {"first", "second"};
    list.itemIndex = 0;
    UiControlState status = State(9, UiKind::ComboBox, "cbMsg", 8, 96, 433, 38);
    status.itemHeight = 32;
    status.visible = false;
    status.enabled = false;
    UiControlState button = State(13, UiKind::Button, "cmdUpdate", 368, 150, 73, 33);
    button.text = "Update";
    ui.UpdateControl(list);
    ui.UpdateControl(status);
    ui.UpdateControl(button);
    ui.SetMainWindowVisible(true);
    HWND hList = ui.ControlWindow(8), hButton = ui.ControlWindow(13);
    // Keys as the keyboard delivers them: to the focused control, through the adapter's loop.
    const auto key = [&](UINT vk) {
        HWND to = ::GetFocus() != nullptr ? ::GetFocus() : ui.MainWindow();
        ::PostMessageW(to, WM_KEYDOWN, vk, 1);
        ::PostMessageW(to, WM_KEYUP, vk, 0xC0000001);
        ui.ProcessMessages();
    };
    EXPECT_EQ(::GetFocus(), hList) << "the focus starts on the list";
    // Alt+F4 with the focus on the list reaches the window's close (Wine's list would swallow it).
    ::PostMessageW(hList, WM_SYSKEYDOWN, VK_F4, 0x20000001);
    ui.ProcessMessages();
    EXPECT_EQ(closeAsked, 1);
    key(VK_TAB);
    EXPECT_EQ(::GetFocus(), hButton);
    key(VK_TAB);
    EXPECT_EQ(::GetFocus(), hList);
    key(VK_RETURN);
    EXPECT_TRUE(events.empty()) << "Enter on the list starts nothing";
    key(VK_TAB);
    key(VK_RETURN);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(13, UiEvent::Click));
    key(VK_ESCAPE);
    EXPECT_EQ(closeAsked, 2);
    EXPECT_FALSE(ui.QuitRequested());
    // A message box comes and goes: the focus returns to the control that had it, not the frame.
    ui.SetTimer(77, 300, [&] {
        ui.KillTimer(77);
        if (HWND box = ::FindWindowW(nullptr, L"Kestrel focus box")) ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    ui.MessageBox("Closed by the test.", "Kestrel focus box", MB_OK);
    ui.ProcessMessages();
    EXPECT_EQ(::GetFocus(), hButton) << "the focus came back to Update";

    // The status line shows over the list: the list takes no focus and no input.
    status.visible = true;
    ui.UpdateControl(status);
    button.enabled = false;
    ui.UpdateControl(button);
    EXPECT_TRUE(ui.Reachable(8) == false && ::IsWindowEnabled(hList) == FALSE);
    EXPECT_EQ(::GetFocus(), ui.MainWindow()) << "nothing to use: the frame keeps the keys";
    key(VK_TAB);
    EXPECT_EQ(::GetFocus(), ui.MainWindow());
    events.clear();
    ::SendMessageW(ui.MainWindow(), WM_COMMAND, MAKEWPARAM(kControlIdBase + 8, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hList));
    EXPECT_TRUE(events.empty()) << "a selection change from a covered list does not count";
    status.visible = false;
    ui.UpdateControl(status);
    EXPECT_TRUE(ui.Reachable(8));
    EXPECT_NE(::IsWindowEnabled(hList), FALSE);

    // The deployment layout: the client area shrinks under the Update button.
    button.enabled = true;
    ui.UpdateControl(button);
    EXPECT_TRUE(ui.Reachable(13));
    ui.SetWindowHeight(160);
    ui.UpdateControl(button);
    EXPECT_FALSE(ui.Reachable(13));
    EXPECT_EQ(::IsWindowEnabled(hButton), FALSE);
    EXPECT_NE(::GetFocus(), hButton);
    events.clear();
    key(VK_SPACE);
    key(VK_RETURN);
    EXPECT_TRUE(events.empty()) << "Space and Enter reach no button below the client area";
    ui.SetMainWindowVisible(false);
}

// Moved to a monitor of another DPI: the program hears of it (to measure its labels again) and
// every control is placed at the new scale.
TEST(Win32WindowTest, DpiChangeReachesTheProgramAndRescalesTheControls) {
    Win32Ui ui(Self());
    ui.SetClientSize(449, 190);
    int heard = 0;
    UiControlState label = State(5, UiKind::Label, "lblTo", 100, 141, 20, 16);
    label.text = "To";
    ui.SetEventHandler([&](int control, UiEvent event, int value) {
        if (control == 0 && event == UiEvent::DpiChanged) {
            heard = value;
            // The program measures again and hands the label over with its new width.
            label.width = 24;
            ui.UpdateControl(label);
        }
    });
    ui.UpdateControl(label);
    RECT suggested{0, 0, 700, 320};
    ::SendMessageW(ui.MainWindow(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(heard, 144);
    RECT r{};
    ::GetWindowRect(ui.ControlWindow(5), &r);
    ::MapWindowPoints(nullptr, ui.MainWindow(), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, 150);
    EXPECT_EQ(r.right - r.left, ::MulDiv(24, 144, 96) + ::MulDiv(2, 144, 96));
    RECT client{};
    ::GetClientRect(ui.MainWindow(), &client);
    EXPECT_EQ(client.right, ::MulDiv(449, 144, 96));
}

}  // namespace
}  // namespace kestrel::win32
