#include <memory>

#include "platform/win32/Win32Libraries.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Security.h"

namespace kestrel::win32 {
namespace {

// The application window's private message: posted work is waiting in the adapter's queue. It
// carries nothing; a message that named code to run could be forged by any process on the desktop.
constexpr UINT kWakeMessage = WM_APP + 1;

Win32Ui* UiOf(HWND hwnd) { return reinterpret_cast<Win32Ui*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// The program's icon at a system size; Windows' generic one where the executable carries none.
HICON ProgramIcon(HINSTANCE instance, int metricX, int metricY) {
    HANDLE h = ::LoadImageW(instance, MAKEINTRESOURCEW(kProgramIconResource), IMAGE_ICON, ::GetSystemMetrics(metricX),
                            ::GetSystemMetrics(metricY), LR_SHARED);
    return h != nullptr ? static_cast<HICON>(h) : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

// Unicode windows, so that captions keep the program's UTF-8 texts (the Chinese ones included).
void RegisterClassOnce(HINSTANCE instance, const wchar_t* name, WNDPROC proc, HBRUSH background) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // The caption, the taskbar and Alt+Tab show the program's own icon.
    wc.hIcon = ProgramIcon(instance, SM_CXICON, SM_CYICON);
    wc.hIconSm = ProgramIcon(instance, SM_CXSMICON, SM_CYSMICON);
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    // A second Win32Ui in the same process finds the class already there.
    ::RegisterClassExW(&wc);
}

}  // namespace

std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    UINT codePage = CP_UTF8;
    int n = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0) {
        codePage = CP_ACP;
        n = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
        if (n <= 0) return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, text.data(), size, wide.data(), n);
    return wide;
}

Win32Ui::Win32Ui(HINSTANCE instance) : instance_(instance), guiThread_(::GetCurrentThreadId()) {
    const std::wstring appClass = Widen(kApplicationClass), mainClass = Widen(kMainClass), title = Widen(kApplicationTitle);
    RegisterClassOnce(instance_, appClass.c_str(), &Win32Ui::AppProc, nullptr);
    RegisterClassOnce(instance_, mainClass.c_str(), &Win32Ui::MainProc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));

    // Hidden, never shown: it carries the title a second instance looks for, and the posted work.
    app_ = ::CreateWindowExW(0, appClass.c_str(), title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0,
                             0, 0, nullptr, nullptr, instance_, nullptr);
    if (app_ != nullptr) ::SetWindowLongPtrW(app_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    // A dialog frame that stays on top; its size and place follow when the logic gives the client size.
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof icc;
    icc.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    lib::InitCommonControlsEx(&icc);
    main_ = ::CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, mainClass.c_str(), title.c_str(),
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, 0, 0, 100, 100, nullptr, nullptr, instance_,
                              nullptr);
    if (main_ != nullptr) ::SetWindowLongPtrW(main_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32Ui::~Win32Ui() {
    if (window_.banner != nullptr) ::DeleteObject(window_.banner);
    if (main_ != nullptr) {
        for (const auto& [id, cb] : timers_) ::KillTimer(main_, id);
        ::SetWindowLongPtrW(main_, GWLP_USERDATA, 0);
        ::DestroyWindow(main_);
    }
    if (app_ != nullptr) {
        ::SetWindowLongPtrW(app_, GWLP_USERDATA, 0);
        ::DestroyWindow(app_);
    }
    // Work posted but never run goes with the queue.
}

LRESULT CALLBACK Win32Ui::AppProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Win32Ui* ui = UiOf(hwnd);
    // No exception may unwind through the window system's frames: it is kept and rethrown by the
    // loop once the dispatch has returned.
    try {
        if (msg == kWakeMessage) {
            if (ui != nullptr) ui->RunPosted();
            return 0;
        }
        if (msg == WM_CLOSE) {
            // taskkill without /F sends WM_CLOSE to every top-level window of the process. This one
            // stays: the work a flash thread posts (its completion above all) arrives through it.
            return 0;
        }
        if (msg == WM_ACTIVATE && LOWORD(wp) != WA_INACTIVE) {
            // Another instance brought this one forward: hand the activation to the main window.
            if (ui != nullptr && ui->main_ != nullptr && ::IsWindowVisible(ui->main_)) {
                if (::IsIconic(ui->main_)) ::ShowWindow(ui->main_, SW_RESTORE);
                ::SetForegroundWindow(ui->main_);
            }
        }
    } catch (...) {
        if (ui != nullptr) ui->Capture(std::current_exception());
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK Win32Ui::MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Win32Ui* ui = UiOf(hwnd);
    if (ui == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    try {
        return ui->OnMain(hwnd, msg, wp, lp);
    } catch (...) {
        ui->Capture(std::current_exception());
        return 0;
    }
}

void Win32Ui::Capture(std::exception_ptr e) {
    if (!pending_) pending_ = e;
    // A message box or dialog runs its own loop: WM_QUIT ends it, and the call that opened it
    // rethrows. The adapter's own loops look at the kept exception after every dispatch.
    if (modalDepth_ > 0 && !quitForModal_) {
        quitForModal_ = true;
        ::PostQuitMessage(0);
    }
}

void Win32Ui::RethrowPending() {
    if (!pending_) return;
    if (quitForModal_) {
        // The WM_QUIT that ended the modal loop (which posts it again on leaving) must not end the
        // box that will show this exception.
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        quitForModal_ = false;
    }
    std::exception_ptr e = pending_;
    pending_ = nullptr;
    std::rethrow_exception(e);
}

bool Win32Ui::CloseAllowed() {
    if (pending_) return false;
    return !closeQuery_ || closeQuery_();
}

LRESULT Win32Ui::OnMain(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Once a callback has thrown, no other callback runs until the exception has been rethrown.
    if (pending_ && (msg == WM_TIMER || msg == WM_COMMAND || msg == WM_DRAWITEM || msg == WM_POWERBROADCAST)) return 0;
    if (LRESULT result = 0; OnWindowMessage(hwnd, msg, wp, lp, result)) return result;
    switch (msg) {
    case WM_TIMER: {
        const auto it = timers_.find(static_cast<uint32_t>(wp));
        if (it == timers_.end()) return 0;
        // A copy: the callback may set or kill timers, this one included.
        const std::function<void()> cb = it->second;
        if (cb) cb();
        return 0;
    }
    case WM_POWERBROADCAST:
        if (power_) return static_cast<LRESULT>(power_(static_cast<uint32_t>(wp)));
        break;
    case WM_QUERYENDSESSION:
        // The reason alone only explains; refusing the query is what holds the session open.
        if (blockShutdown_) return FALSE;
        break;
    case WM_SYSCOMMAND:
        // The close box, Close in the window menu and Alt+F4 arrive here first.
        if ((wp & 0xFFF0) == SC_CLOSE && !CloseAllowed()) return 0;
        break;
    case WM_CLOSE: {
        // Also sent by Esc, by taskkill without /F and by other programs. A refused close leaves
        // everything as it was; an allowed one ends the application (the windows are destroyed
        // with this object).
        if (!CloseAllowed()) return 0;
        if (event_) {
            const auto handler = event_;
            handler(0, UiEvent::Close, 0);
        }
        RequestQuit();
        return 0;
    }
    default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void Win32Ui::Dispatch(MSG& msg) {
    if (main_ != nullptr && msg.message == WM_SYSKEYDOWN && msg.wParam == VK_F4 &&
        (msg.hwnd == main_ || ::IsChild(main_, msg.hwnd))) {
        // Alt+F4 closes the window from whichever control has the focus, as Windows' default
        // handling does (Wine's drop-down list swallows it). The close is asked like any other.
        ::SendMessageW(main_, WM_SYSCOMMAND, SC_CLOSE, 0);
        return;
    }
    // The main window is a dialog to the keyboard: Tab, Shift+Tab, Enter, Esc and the arrow keys
    // between its controls. IsDialogMessageW dispatches what it takes itself.
    if (main_ != nullptr && ::IsDialogMessageW(main_, &msg)) return;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
}

void Win32Ui::RunMessageLoop() {
    MSG msg;
    while (!quit_) {
        const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
        if (r == 0 || r == -1) {
            quit_ = true;
            break;
        }
        Dispatch(msg);
        // Work whose wake-up could not be posted (a full queue) runs with the next message.
        RunPosted();
        RethrowPending();
    }
    RethrowPending();
}

void Win32Ui::RequestQuit() {
    quit_ = true;
    if (IsGuiThread())
        ::PostQuitMessage(0);
    else
        ::PostThreadMessageW(guiThread_, WM_QUIT, 0, 0);
}

void Win32Ui::ProcessMessages() {
    RethrowPending();
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit_ = true;
            break;
        }
        Dispatch(msg);
        RethrowPending();
    }
    // Work whose wake-up could not be posted (a full queue) is not left behind.
    RunPosted();
    RethrowPending();
}

void Win32Ui::WaitForMessages(uint32_t timeoutMs) {
    RethrowPending();
    ::MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

void Win32Ui::PostToGuiThread(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        posted_.push_back(std::move(fn));
        if (!wakePosted_) wakePosted_ = wake = true;
    }
    if (!wake) return;
    if (app_ == nullptr || !::PostMessageW(app_, kWakeMessage, 0, 0)) {
        // Posting failed: the next post tries again, and the GUI thread's waits run the queue too.
        std::lock_guard<std::mutex> lock(postedMutex_);
        wakePosted_ = false;
    }
}

void Win32Ui::RunPosted() {
    for (;;) {
        if (pending_) return;
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(postedMutex_);
            if (posted_.empty()) {
                wakePosted_ = false;
                return;
            }
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        if (fn) fn();
    }
}

void Win32Ui::SetTimer(uint32_t id, uint32_t intervalMs, std::function<void()> callback) {
    timers_[id] = std::move(callback);
    ::SetTimer(main_, id, intervalMs, nullptr);
}

void Win32Ui::KillTimer(uint32_t id) {
    ::KillTimer(main_, id);
    timers_.erase(id);
}

int Win32Ui::MessageBox(const std::string& text, const std::string& title, uint32_t flags) {
    HWND owner = (main_ != nullptr && ::IsWindowVisible(main_)) ? main_ : nullptr;
    ++modalDepth_;
    const int answer = ::MessageBoxW(owner, Widen(text).c_str(), Widen(title).c_str(), flags);
    --modalDepth_;
    RethrowPending();
    return answer;
}

void Win32Ui::SetCaption(const std::string& caption) { ::SetWindowTextW(main_, Widen(caption).c_str()); }

void Win32Ui::SetSystemMenu(bool present) {
    LONG_PTR style = ::GetWindowLongPtrW(main_, GWL_STYLE);
    style = present ? (style | WS_SYSMENU) : (style & ~static_cast<LONG_PTR>(WS_SYSMENU));
    ::SetWindowLongPtrW(main_, GWL_STYLE, style);
    ::SetWindowPos(main_, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void Win32Ui::SetMainWindowVisible(bool visible) {
    if (main_ == nullptr) return;
    if (visible) {
        ::ShowWindow(main_, SW_SHOW);
        ::UpdateWindow(main_);
        ::SetForegroundWindow(main_);
        // As a dialog does: the focus goes to the first control a person can use (the drive list).
        FocusFirst();
        RethrowPending();
        return;
    }
    if (!::IsWindowVisible(main_)) return;
    // The animation is decoration: whatever it answers, the window ends hidden.
    ::AnimateWindow(main_, 120, AW_HIDE | AW_CENTER);
    ::ShowWindow(main_, SW_HIDE);
    RethrowPending();
}

void Win32Ui::SetCloseEnabled(bool enabled) {
    ::EnableMenuItem(::GetSystemMenu(main_, FALSE), SC_CLOSE, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

MutexHandle Win32Ui::CreateNamedMutex(const std::string& name, bool& existed) {
    // Only SYSTEM, administrators and this account may open ours; its owner is set as Windows sets
    // it, so that a copy started later can read who made it.
    PrivateDescriptor sd(true);
    ::SetLastError(ERROR_SUCCESS);
    HANDLE h = ::CreateMutexA(sd.Attributes(), FALSE, name.c_str());
    const DWORD error = ::GetLastError();
    existed = h != nullptr ? error == ERROR_ALREADY_EXISTS : error == ERROR_ACCESS_DENIED;
    return HandleToPort(h);
}

OwnerKind Win32Ui::MutexOwner(MutexHandle h) { return OwnerOfHandle(PortToHandle(h), SE_KERNEL_OBJECT); }

void Win32Ui::CloseMutex(MutexHandle h) {
    if (h != 0) ::CloseHandle(PortToHandle(h));
}

bool Win32Ui::BringOtherInstanceToFront(const std::string& windowClass, const std::string& title) {
    // Blank our own title first, so that the search cannot find this instance.
    if (app_ != nullptr) ::SetWindowTextW(app_, L"");
    HWND other = ::FindWindowW(Widen(windowClass).c_str(), Widen(title).c_str());
    if (other == nullptr) return false;
    if (::IsIconic(other)) ::ShowWindow(other, SW_RESTORE);
    ::SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ::SetForegroundWindow(other);
    return true;
}

namespace {
// Windows Vista and later: bound at run time so the program still starts on older systems.
using ShutdownBlockReasonCreateFn = BOOL(WINAPI*)(HWND, LPCWSTR);
using ShutdownBlockReasonDestroyFn = BOOL(WINAPI*)(HWND);
}  // namespace

bool Win32Ui::ShutdownBlockReasonCreate(const std::string& reason) {
    blockShutdown_ = true;
    const auto fn = ProcAddress<ShutdownBlockReasonCreateFn>(::GetModuleHandleA("user32.dll"), "ShutdownBlockReasonCreate");
    if (fn == nullptr || main_ == nullptr) return false;
    return fn(main_, Widen(reason).c_str()) != FALSE;
}

bool Win32Ui::ShutdownBlockReasonDestroy() {
    blockShutdown_ = false;
    const auto fn = ProcAddress<ShutdownBlockReasonDestroyFn>(::GetModuleHandleA("user32.dll"), "ShutdownBlockReasonDestroy");
    if (fn == nullptr || main_ == nullptr) return false;
    return fn(main_) != FALSE;
}

}  // namespace kestrel::win32
