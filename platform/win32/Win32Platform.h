#pragma once
// The real Windows adapters of the ports. Each call is passed to Windows as directly as the port's
// shape allows; what the program does with the answers lives in the components.
#include "platform/Platform.h"
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32DeviceTree.h"
#include "platform/win32/Win32Services.h"
#include "platform/win32/Win32Window.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kestrel::win32 {

class Win32Files : public IFiles {
public:
    std::string GetTempPath() override;
    std::string GetSystemDirectory() override;
    std::string GetWindowsDirectory() override;
    std::string GetModuleFileName() override;
    std::string GetCurrentDirectory() override;
    bool AppendToFile(const std::string& path, std::string_view bytes) override;
    bool WriteWholeFile(const std::string& path, std::string_view bytes) override;
    std::optional<std::string> ReadWholeFile(const std::string& path) override;
    bool DeleteFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    bool CreateDirectory(const std::string& path) override;
    FileResult ReadFileBounded(const std::string& path, uint64_t limit, std::string& bytes, uint64_t& size) override;
    FileResult AppendToPrivateFile(const std::string& path, std::string_view bytes, const FileCheck& accept,
                                   FileFacts& facts) override;
    FileResult ReadPrivateFile(const std::string& path, uint64_t limit, const FileCheck& accept, FileFacts& facts,
                               std::string& bytes) override;
    bool WritePrivateFile(const std::string& path, std::string_view bytes) override;
    FileLock LockFile(const std::string& path, bool& heldElsewhere) override;
    void UnlockFile(FileLock lock) override;
};

class Win32Clock : public IClock {
public:
    bool QueryPerformanceFrequency(int64_t& frequency) override;
    bool QueryPerformanceCounter(int64_t& count) override;
    void Sleep(uint32_t milliseconds) override;
    uint32_t GetTickCount() override;
    LocalTime GetLocalTime() override;
    std::string FormatShortDate(const LocalTime& t) override;
    std::string FormatLongTime(const LocalTime& t) override;
};

class Win32System : public ISystem {
public:
    bool GetVersionExA(wire::OSVERSIONINFOEXA& rec) override;
    uint64_t VerSetConditionMask(uint64_t mask, uint32_t typeBit, uint8_t condition) override;
    bool VerifyVersionInfoA(const wire::OSVERSIONINFOEXA& rec, uint32_t typeMask, uint64_t conditionMask) override;
    std::optional<int32_t> RtlGetVersion(wire::RTL_OSVERSIONINFOEXW& rec) override;
    int32_t GetSystemMetrics(int32_t index) override;
    std::optional<bool> IsWow64Process() override;
    bool Is64BitProcess() override { return sizeof(void*) == 8; }
    bool IsAdministratorMember() override;
    bool IsLocalSystem() override;
    bool EnableShutdownPrivilege(uint32_t& lastErrorAfterAdjust) override;
    bool ExitWindowsEx(uint32_t flags, uint32_t reason) override;
    ProcessHandle StartHiddenProcess(const std::string& application, const std::string& commandLine) override;
    bool WaitForProcess(ProcessHandle process, uint32_t timeoutMs, uint32_t& exitCode) override;
    void CloseProcess(ProcessHandle process) override;
    std::optional<std::string> GetOwnFileVersion() override;
    std::string ErrorMessageText(uint32_t code) override;
    uint32_t GetLastError() override { return ::GetLastError(); }
    uint32_t SetThreadExecutionState(uint32_t flags) override;
};

// HKEY_LOCAL_MACHINE only; a RegKey is the HKEY's value.
class Win32Registry : public IRegistry {
public:
    uint32_t CreateKey(const std::string& path, uint32_t access, RegKey& key) override;
    uint32_t OpenKey(const std::string& path, uint32_t access, RegKey& key) override;
    uint32_t QueryValue(RegKey key, const std::string& name, size_t capacity, RegValue& value) override;
    uint32_t SetValue(RegKey key, const std::string& name, const RegValue& value) override;
    uint32_t QueryValueW(RegKey key, const std::string& name, size_t capacity, RegValue& value) override;
    uint32_t SetValueW(RegKey key, const std::string& name, const RegValue& value) override;
    uint32_t DeleteValue(RegKey key, const std::string& name) override;
    void CloseKey(RegKey key) override;
};

// A DevHandle is the HANDLE's value; INVALID_HANDLE_VALUE maps to kInvalidDevHandle on both widths.
class Win32Storage : public IStorage {
public:
    DevHandle CreateFileA(const std::string& path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                          uint32_t flags) override;
    bool DeviceIoControl(DevHandle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t& bytesReturned) override;
    bool CloseHandle(DevHandle h) override;
    uint32_t GetLastError() override { return ::GetLastError(); }
};

// The GUI of the thread that creates it: the hidden application window (class "TApplication",
// titled with the application title, which a second instance searches for and which is woken for
// the work other threads post) and the main window, which behaves as a dialog: Tab moves between the
// controls a person can see and use, Enter clicks the focused button, Esc closes the window.
class Win32Ui : public IUi {
public:
    explicit Win32Ui(HINSTANCE instance);
    ~Win32Ui() override;
    Win32Ui(const Win32Ui&) = delete;
    Win32Ui& operator=(const Win32Ui&) = delete;

    void RunMessageLoop() override;
    void RequestQuit() override;
    bool QuitRequested() override { return quit_; }
    void ProcessMessages() override;
    void WaitForMessages(uint32_t timeoutMs) override;
    void PostToGuiThread(std::function<void()> fn) override;
    bool IsGuiThread() override { return ::GetCurrentThreadId() == guiThread_; }
    void SetTimer(uint32_t id, uint32_t intervalMs, std::function<void()> callback) override;
    void KillTimer(uint32_t id) override;
    int MessageBox(const std::string& text, const std::string& title, uint32_t flags) override;
    void SetCaption(const std::string& caption) override;
    void SetSystemMenu(bool present) override;
    void SetMainWindowVisible(bool visible) override;
    void SetCloseEnabled(bool enabled) override;
    std::string ApplicationTitle() override { return kApplicationTitle; }
    MutexHandle CreateNamedMutex(const std::string& name, bool& existed) override;
    OwnerKind MutexOwner(MutexHandle h) override;
    void CloseMutex(MutexHandle h) override;
    bool BringOtherInstanceToFront(const std::string& windowClass, const std::string& title) override;
    void SetPowerBroadcastHandler(std::function<uint32_t(uint32_t)> handler) override { power_ = std::move(handler); }
    bool ShutdownBlockReasonCreate(const std::string& reason) override;
    bool ShutdownBlockReasonDestroy() override;
    void SetClientSize(int width, int height) override;
    void SetWindowHeight(int height) override;
    int NonClientHeight() override;
    void UpdateControl(const UiControlState& control) override;
    UiSize MeasureText(const std::string& text, bool bold) override;
    void SetDrawHandler(std::function<std::vector<UiDrawOp>(const UiDrawItem&)> handler) override { draw_ = std::move(handler); }
    void SetMeasureHandler(std::function<int(int, int)> handler) override { measure_ = std::move(handler); }
    void SetEventHandler(std::function<void(int, UiEvent, int)> handler) override { event_ = std::move(handler); }
    void SetCloseQueryHandler(std::function<bool()> handler) override { closeQuery_ = std::move(handler); }
    int16_t GetKeyState(int virtualKey) override { return ::GetKeyState(virtualKey); }
    std::optional<std::string> OpenFileDialog(const std::string& title, const std::string& filter) override;
    bool CloseWindowTitled(const std::string& caption) override;

    HWND ApplicationWindow() const { return app_; }
    HWND MainWindow() const { return main_; }
    // The child window of a control (by its id in the logic), null before its first update.
    HWND ControlWindow(int id) const;
    // Whether a person can reach the control: shown, enabled by the logic, inside the client area
    // and not under a later control that covers it (the status line over the drive list, the
    // deployment panel over everything). Only reachable controls take the focus and input.
    bool Reachable(int id) const;

    static constexpr const char* kApplicationTitle = "Kestrel";
    static constexpr const char* kApplicationClass = "TApplication";
    static constexpr const char* kMainClass = "TKestrelMain";

private:
    static LRESULT CALLBACK AppProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT OnMain(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    void Dispatch(MSG& msg);
    // Runs the work posted so far, one item at a time (an item may post more).
    void RunPosted();
    // Keeps an exception a callback threw and ends the loop that is running: a modal loop through
    // WM_QUIT, the adapter's own loops when they next check.
    void Capture(std::exception_ptr e);
    // Rethrows a kept exception (after the dispatch that caught it has returned).
    void RethrowPending();
    bool CloseAllowed();

    HINSTANCE instance_;
    DWORD guiThread_;
    HWND app_ = nullptr;
    HWND main_ = nullptr;
    std::atomic<bool> quit_{false};
    std::map<uint32_t, std::function<void()>> timers_;
    // Work posted from any thread; the application window is woken for it by a message that carries
    // nothing.
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;
    bool wakePosted_ = false;
    std::exception_ptr pending_;
    int modalDepth_ = 0;        // message boxes and dialogs running their own loop
    bool quitForModal_ = false; // a WM_QUIT posted to end one of them
    std::function<uint32_t(uint32_t)> power_;
    bool blockShutdown_ = false;
    std::function<std::vector<UiDrawOp>(const UiDrawItem&)> draw_;
    std::function<int(int, int)> measure_;
    std::function<void(int, UiEvent, int)> event_;
    std::function<bool()> closeQuery_;
    Win32Window window_;
    // The window's controls (Win32Window.cpp).
    bool OnWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
    void CreateControl(const UiControlState& st);
    void ApplyControl(Win32Window::Control& c, const UiControlState& next, bool created);
    void PlaceControl(Win32Window::Control& c);
    bool ShownOnScreen(const UiControlState& st) const;
    // Enables at the window level exactly the controls a person can reach, and keeps the focus on
    // one of them (or on the frame when there is none).
    void UpdateReach();
    // Focus to the first reachable control that takes it, or to the frame.
    void FocusFirst();
    const Win32Window::Control* ControlOf(HWND child) const;
    int MeasuredItemHeight(const UiControlState& st, int item);
    void Relayout();
    void UpdateFonts();
    void ResizeWindow(int clientWidth, int clientHeight, bool centre);
    void DrawGlowButton(const DRAWITEMSTRUCT& d, const Win32Window::Control& c);
    void DrawBanner(const DRAWITEMSTRUCT& d);
    void DrawListItem(const DRAWITEMSTRUCT& d, const Win32Window::Control& c);
    HICON Icon(int index);
    static LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR data);
};

// One adapter of each port, bundled for the program.
class Win32Platform {
public:
    explicit Win32Platform(HINSTANCE instance) : ui_(instance) {}
    Platform Get() {
        Platform p;
        p.files = &files_;
        p.clock = &clock_;
        p.system = &system_;
        p.ui = &ui_;
        p.registry = &registry_;
        p.storage = &storage_;
        p.deviceTree = &deviceTree_;
        p.services = &services_;
        return p;
    }
    Win32Ui& ui() { return ui_; }

private:
    Win32Files files_;
    Win32Clock clock_;
    Win32System system_;
    Win32Registry registry_;
    Win32Storage storage_;
    Win32DeviceTree deviceTree_;
    Win32Services services_;
    Win32Ui ui_;
};

}  // namespace kestrel::win32
