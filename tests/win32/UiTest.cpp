// The ui adapter: its windows, messages, timers, mutexes and the bring-to-front search.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win32/Win32Platform.h"

#include <sddl.h>

namespace kestrel::win32 {
namespace {

HINSTANCE Self() { return ::GetModuleHandleA(nullptr); }

// Pumps until done() or the time is up.
template <class Pred>
bool PumpUntil(Win32Ui& ui, Pred done, DWORD ms = 3000) {
    const DWORD start = ::GetTickCount();
    while (!done()) {
        if (::GetTickCount() - start > ms) return false;
        ui.WaitForMessages(20);
        ui.ProcessMessages();
    }
    return true;
}

TEST(Win32UiTest, NamedMutexIsCreatedFirstAndItsOwnerReadBack) {
    Win32Ui ui(Self());
    const std::string name = "KESTREL_TEST_MUTEX_" + std::to_string(::GetCurrentProcessId());
    bool existed = true;
    const MutexHandle own = ui.CreateNamedMutex(name, existed);
    ASSERT_NE(own, 0u);
    EXPECT_FALSE(existed);
    // Its owner is set as Windows sets it: this account's (Wine leaves an object without one).
    EXPECT_TRUE(TrustedOwner(ui.MutexOwner(own)));
    const MutexHandle again = ui.CreateNamedMutex(name, existed);
    EXPECT_NE(again, 0u);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(TrustedOwner(ui.MutexOwner(again))) << "a copy of the program made it";
    ui.CloseMutex(again);
    ui.CloseMutex(own);
    const MutexHandle fresh = ui.CreateNamedMutex(name, existed);
    EXPECT_FALSE(existed) << "gone once closed";
    ui.CloseMutex(fresh);
}

// A name squatted by another account: made first with that account as its owner.
TEST(Win32UiTest, MutexMadeByAnotherAccountIsSeenAsSuch) {
    Win32Ui ui(Self());
    const std::string name = "KESTREL_TEST_SQUAT_" + std::to_string(::GetCurrentProcessId());
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                       nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE squat = ::CreateMutexA(&sa, FALSE, name.c_str());
    ASSERT_NE(squat, nullptr);
    bool existed = false;
    const MutexHandle seen = ui.CreateNamedMutex(name, existed);
    EXPECT_TRUE(existed);
    ASSERT_NE(seen, 0u);
    EXPECT_EQ(ui.MutexOwner(seen), OwnerKind::kOther);
    ui.CloseMutex(seen);
    ::CloseHandle(squat);
    ::LocalFree(sd);
}

TEST(Win32UiTest, ApplicationWindowIsFoundByASecondInstanceOnly) {
    Win32Ui first(Self());
    Win32Ui second(Self());
    ASSERT_NE(first.ApplicationWindow(), nullptr);
    EXPECT_FALSE(::IsWindowVisible(first.ApplicationWindow()));
    char cls[64] = {}, title[64] = {};
    ::GetClassNameA(first.ApplicationWindow(), cls, sizeof cls);
    ::GetWindowTextA(first.ApplicationWindow(), title, sizeof title);
    EXPECT_STREQ(cls, "TApplication");
    EXPECT_STREQ(title, "Kestrel");
    EXPECT_EQ(first.ApplicationTitle(), "Kestrel");
    // The second blanks its own caption and finds the first; the first then finds nobody.
    EXPECT_TRUE(second.BringOtherInstanceToFront("TApplication", second.ApplicationTitle()));
    EXPECT_EQ(::GetWindowTextLengthA(second.ApplicationWindow()), 0);
    EXPECT_FALSE(first.BringOtherInstanceToFront("TApplication", first.ApplicationTitle()));
}

TEST(Win32UiTest, WorkPostedFromAnotherThreadRunsOnTheGuiThread) {
    Win32Ui ui(Self());
    EXPECT_TRUE(ui.IsGuiThread());
    bool ran = false, onGui = false, workerSawGui = true;
    std::thread worker([&] {
        workerSawGui = ui.IsGuiThread();
        ui.PostToGuiThread([&] {
            ran = true;
            onGui = ui.IsGuiThread();
        });
    });
    worker.join();
    EXPECT_FALSE(workerSawGui);
    EXPECT_TRUE(PumpUntil(ui, [&] { return ran; }));
    EXPECT_TRUE(onGui);
    // Posted but never run: freed with the window, no crash.
    ui.PostToGuiThread([] {});
}

TEST(Win32UiTest, TimerFiresUntilKilledAndMayKillItself) {
    Win32Ui ui(Self());
    int ticks = 0;
    ui.SetTimer(7, 10, [&] {
        if (++ticks == 3) ui.KillTimer(7);
    });
    EXPECT_TRUE(PumpUntil(ui, [&] { return ticks >= 3; }));
    PumpUntil(ui, [] { return false; }, 100);
    EXPECT_EQ(ticks, 3);
}

TEST(Win32UiTest, WaitForMessagesReturnsAfterTheTimeoutWhenIdle) {
    Win32Ui ui(Self());
    ui.ProcessMessages();
    const DWORD start = ::GetTickCount();
    ui.WaitForMessages(60);
    EXPECT_GE(::GetTickCount() - start, 40u);
}

TEST(Win32UiTest, QuitRequestEndsTheLoopAndIsSeenByProcessMessages) {
    {
        Win32Ui ui(Self());
        EXPECT_FALSE(ui.QuitRequested());
        ui.RequestQuit();
        EXPECT_TRUE(ui.QuitRequested());
        ui.RunMessageLoop();  // returns at once
    }
    {
        Win32Ui ui(Self());
        ui.PostToGuiThread([&] { ui.RequestQuit(); });
        ui.RunMessageLoop();
        EXPECT_TRUE(ui.QuitRequested());
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {  // drop the WM_QUIT left behind
        }
    }
    {
        Win32Ui ui(Self());
        ::PostQuitMessage(0);
        ui.ProcessMessages();
        EXPECT_TRUE(ui.QuitRequested());
    }
}

TEST(Win32UiTest, MainWindowFrame) {
    Win32Ui ui(Self());
    HWND w = ui.MainWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(::IsWindowVisible(w));

    // UTF-8 texts (the Chinese ones) and 8-bit package texts that are not UTF-8.
    ui.SetCaption("\xE9\x9F\x8C\xE9\xAB\x94\xE6\x9B\xB4\xE6\x96\xB0");
    wchar_t caption[64] = {};
    ::GetWindowTextW(w, caption, 64);
    EXPECT_EQ(std::wstring(caption), L"\u97CC\u9AD4\u66F4\u65B0");
    EXPECT_EQ(Widen("Kestrel (v1.0)"), L"Kestrel (v1.0)");
    EXPECT_EQ(Widen(std::string("\xC4", 1)).size(), 1u);

    ui.SetSystemMenu(false);
    EXPECT_EQ(::GetWindowLongPtrW(w, GWL_STYLE) & WS_SYSMENU, 0);
    ui.SetSystemMenu(true);
    EXPECT_NE(::GetWindowLongPtrW(w, GWL_STYLE) & WS_SYSMENU, 0);

    ui.SetCloseEnabled(false);
    EXPECT_NE(::GetMenuState(::GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED, 0u);
    ui.SetCloseEnabled(true);
    EXPECT_EQ(::GetMenuState(::GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED, 0u);

    ui.SetMainWindowVisible(true);
    EXPECT_TRUE(::IsWindowVisible(w));
    ui.SetMainWindowVisible(false);
    EXPECT_FALSE(::IsWindowVisible(w));

    // Closing the window by its frame ends the application.
    ::SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_TRUE(ui.QuitRequested());
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// The window class carries the program's icon (the test carries the program's resources), for the
// caption, the taskbar and Alt+Tab.
TEST(Win32UiTest, MainWindowShowsTheProgramsIcon) {
    Win32Ui ui(Self());
    const auto big = reinterpret_cast<HICON>(::GetClassLongPtrW(ui.MainWindow(), GCLP_HICON));
    const auto small = reinterpret_cast<HICON>(::GetClassLongPtrW(ui.MainWindow(), GCLP_HICONSM));
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(big, ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION)));
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(small, &info));
    BITMAP bm{};
    ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, ::GetSystemMetrics(SM_CXSMICON));
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
}

// The close box, the window menu, Alt+F4 (WM_SYSCOMMAND SC_CLOSE) and WM_CLOSE (Esc, taskkill) all
// ask the program; a refused close changes nothing, an allowed one reports the close, then quits.
TEST(Win32UiTest, EveryCloseAsksTheProgram) {
    Win32Ui ui(Self());
    bool allow = false;
    int asked = 0, closes = 0;
    ui.SetCloseQueryHandler([&] {
        ++asked;
        return allow;
    });
    ui.SetEventHandler([&](int control, UiEvent event, int) { closes += control == 0 && event == UiEvent::Close; });
    HWND w = ui.MainWindow();
    ::SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    ::SendMessageW(w, WM_CLOSE, 0, 0);
    // Esc, as the dialog keys send it.
    ::SendMessageW(w, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(ui.QuitRequested());
    EXPECT_TRUE(::IsWindow(w));

    allow = true;
    ::SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);  // asks, then Windows sends WM_CLOSE, which asks again
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(ui.QuitRequested());
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// taskkill without /F sends WM_CLOSE to the hidden application window too: it stays, and the work a
// flash thread posts still arrives.
TEST(Win32UiTest, ApplicationWindowOutlivesWmClose) {
    Win32Ui ui(Self());
    HWND app = ui.ApplicationWindow();
    ::SendMessageW(app, WM_CLOSE, 0, 0);
    ::SendMessageW(app, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(::IsWindow(app));
    bool ran = false;
    std::thread worker([&] { ui.PostToGuiThread([&] { ran = true; }); });
    worker.join();
    EXPECT_TRUE(PumpUntil(ui, [&] { return ran; }));
}

// Posted work waits in the adapter; the message that wakes the GUI thread carries nothing, and a
// forged one runs nothing but the queue.
TEST(Win32UiTest, PostedWorkIsQueuedAndTheWakeUpCarriesNothing) {
    Win32Ui ui(Self());
    std::vector<int> order;
    ui.PostToGuiThread([&] { order.push_back(1); });
    ui.PostToGuiThread([&] { order.push_back(2); });
    MSG msg;
    int wakes = 0;
    while (::PeekMessageW(&msg, ui.ApplicationWindow(), WM_APP, 0xBFFF, PM_REMOVE)) {
        ++wakes;
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_EQ(msg.lParam, 0);
    }
    EXPECT_EQ(wakes, 1) << "one wake-up for work posted before it ran";
    EXPECT_TRUE(order.empty());
    // A wake-up from anywhere, with a pointer in it: the queue runs, in order, and the pointer is
    // never looked at.
    ::SendMessageW(ui.ApplicationWindow(), WM_APP + 1, 0, static_cast<LPARAM>(0x1234));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ::SendMessageW(ui.ApplicationWindow(), WM_APP + 1, 0x5678, static_cast<LPARAM>(0x1234));
    EXPECT_EQ(order.size(), 2u);
    // After the queue ran, the next post wakes the thread again.
    ui.PostToGuiThread([&] { order.push_back(3); });
    EXPECT_TRUE(PumpUntil(ui, [&] { return order.size() == 3; }));
}

// An exception from a callback the window system called never unwinds through DispatchMessageW: the
// adapter ends the loop and rethrows it from the call that was pumping, so the program's own
// exception handling sees it.
TEST(Win32UiTest, CallbackExceptionsEndTheLoopAndAreRethrownAfterIt) {
    struct Boom : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const auto expectBoom = [](const std::function<void()>& f, const char* what) {
        try {
            f();
            ADD_FAILURE() << what << ": nothing was thrown";
        } catch (const Boom& e) {
            EXPECT_STREQ(e.what(), what);
        } catch (...) {
            ADD_FAILURE() << what << ": another exception";
        }
    };
    {
        // A timer, in the message loop; the loop ends and the timer does not run again.
        Win32Ui ui(Self());
        int ticks = 0;
        ui.SetTimer(3, 10, [&] {
            ++ticks;
            throw Boom("timer");
        });
        expectBoom([&] { ui.RunMessageLoop(); }, "timer");
        EXPECT_EQ(ticks, 1);
    }
    {
        // Work posted from another thread, in the waits of a job (ProcessMessages).
        Win32Ui ui(Self());
        std::thread worker([&] { ui.PostToGuiThread([] { throw Boom("posted"); }); });
        worker.join();
        expectBoom(
            [&] {
                for (int i = 0; i < 200; ++i) {
                    ui.WaitForMessages(10);
                    ui.ProcessMessages();
                }
            },
            "posted");
    }
    {
        // Straight through the window system (SendMessageW, as DispatchMessageW calls the window
        // procedure): nothing crosses it; the next pump rethrows.
        Win32Ui ui(Self());
        ui.SetTimer(8, 60000, [] { throw Boom("sent timer"); });
        bool crossed = false;
        try {
            ::SendMessageW(ui.MainWindow(), WM_TIMER, 8, 0);
        } catch (...) {
            crossed = true;
        }
        EXPECT_FALSE(crossed) << "the exception unwound through SendMessageW";
        expectBoom([&] { ui.ProcessMessages(); }, "sent timer");
        ui.PostToGuiThread([] { throw Boom("sent wake-up"); });
        crossed = false;
        try {
            ::SendMessageW(ui.ApplicationWindow(), WM_APP + 1, 0, 0);
        } catch (...) {
            crossed = true;
        }
        EXPECT_FALSE(crossed) << "the exception unwound through SendMessageW";
        expectBoom([&] { ui.ProcessMessages(); }, "sent wake-up");
    }
    {
        // A click on a control.
        Win32Ui ui(Self());
        UiControlState button;
        button.id = 4;
        button.kind = UiKind::Button;
        button.name = "cmdUpdate";
        button.width = 73;
        button.height = 33;
        ui.SetClientSize(449, 190);
        ui.UpdateControl(button);
        ui.SetEventHandler([](int, UiEvent, int) { throw Boom("click"); });
        ::PostMessageW(ui.MainWindow(), WM_COMMAND, MAKEWPARAM(kControlIdBase + 4, BN_CLICKED),
                       reinterpret_cast<LPARAM>(ui.ControlWindow(4)));
        expectBoom([&] { ui.RunMessageLoop(); }, "click");
    }
    {
        // A timer inside a message box's own loop: the box ends, the call that showed it rethrows,
        // and the next box is not ended by what ended this one.
        Win32Ui ui(Self());
        ui.SetTimer(5, 50, [&] {
            ui.KillTimer(5);
            throw Boom("in a box");
        });
        expectBoom([&] { ui.MessageBox("The test's timer ends this box.", "Kestrel test box", MB_OK); }, "in a box");
        const DWORD start = ::GetTickCount();
        ui.SetTimer(6, 300, [&] {
            ui.KillTimer(6);
            if (HWND box = ::FindWindowW(nullptr, L"Kestrel second box")) ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        });
        EXPECT_EQ(ui.MessageBox("Closed by the test after 300 ms.", "Kestrel second box", MB_OK), IDOK);
        EXPECT_GE(::GetTickCount() - start, 250u) << "the second box stayed until it was answered";
    }
}

TEST(Win32UiTest, PowerBroadcastReachesTheHandler) {
    Win32Ui ui(Self());
    uint32_t seen = 0;
    ui.SetPowerBroadcastHandler([&](uint32_t event) {
        seen = event;
        return 0x424D5144u;
    });
    EXPECT_EQ(static_cast<uint32_t>(::SendMessageW(ui.MainWindow(), WM_POWERBROADCAST, 0, 0)), 0x424D5144u);
    EXPECT_EQ(seen, 0u);
    ::SendMessageW(ui.MainWindow(), WM_POWERBROADCAST, 2, 0);
    EXPECT_EQ(seen, 2u);
    ui.SetPowerBroadcastHandler(nullptr);
    seen = 99;
    ::SendMessageW(ui.MainWindow(), WM_POWERBROADCAST, 0, 0);
    EXPECT_EQ(seen, 99u);
}

}  // namespace
}  // namespace kestrel::win32
