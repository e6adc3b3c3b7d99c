#pragma once
// The simulated GUI: a message queue and timers over the simulated clock, message boxes answered
// by a script (or at the terminal), the main window's frame state, named mutexes.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Ui.h"
#include "sim/SimClock.h"

namespace kestrel::sim {

struct ShownBox {
    std::string text, title;
    uint32_t flags = 0;
    int answer = 0;
};

// The simulated user is stuck where a person on Windows would be: a window that nothing will ever
// change and that cannot be closed. Thrown out of the message loop, so the run fails with this
// message instead of waiting forever.
struct SimUserError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What became of the user's attempt to close the main window.
enum class CloseOutcome { Closed, Refused, NoCloseBox, NoWindow };

class SimUi : public IUi {
public:
    // answers: "yes", "no", "ok", "cancel", in order; when they run out the default button is taken
    // (or the terminal is asked, when interactive).
    SimUi(SimClock& clock, std::vector<std::string> answers, bool interactive, bool echo);

    // Print the window as text (on standard output) whenever it changes in a way a person notices.
    void SetShowWindow(bool show) { show_ = show; }

    void RunMessageLoop() override;
    // PostQuitMessage: WM_QUIT waits in the queue until a message loop takes it. The main loop
    // ends on it; a message box's modal loop ends too and leaves it for the loop outside.
    void RequestQuit() override { quit_ = quitPending_ = true; }
    bool QuitRequested() override { return quit_; }
    void ProcessMessages() override;
    void WaitForMessages(uint32_t timeoutMs) override;
    void PostToGuiThread(std::function<void()> fn) override;
    bool IsGuiThread() override { return std::this_thread::get_id() == gui_; }
    void SetTimer(uint32_t id, uint32_t intervalMs, std::function<void()> callback) override;
    void KillTimer(uint32_t id) override;
    int MessageBox(const std::string& text, const std::string& title, uint32_t flags) override;
    void SetCaption(const std::string& caption) override { caption_ = caption; }
    void SetSystemMenu(bool present) override { systemMenu_ = present; }
    void SetMainWindowVisible(bool visible) override;
    void SetCloseEnabled(bool enabled) override { closeEnabled_ = enabled; }
    std::string ApplicationTitle() override { return "Kestrel"; }
    MutexHandle CreateNamedMutex(const std::string& name, bool& existed) override;
    OwnerKind MutexOwner(MutexHandle h) override;
    void CloseMutex(MutexHandle h) override;
    bool BringOtherInstanceToFront(const std::string& windowClass, const std::string& title) override;
    void SetPowerBroadcastHandler(std::function<uint32_t(uint32_t)> handler) override { power_ = std::move(handler); }
    bool ShutdownBlockReasonCreate(const std::string& reason) override;
    bool ShutdownBlockReasonDestroy() override;
    void SetClientSize(int width, int height) override;
    void SetWindowHeight(int height) override;
    int NonClientHeight() override { return kNonClientHeight; }
    void UpdateControl(const UiControlState& control) override;
    UiSize MeasureText(const std::string& text, bool bold) override;
    void SetDrawHandler(std::function<std::vector<UiDrawOp>(const UiDrawItem&)> handler) override { draw_ = std::move(handler); }
    void SetMeasureHandler(std::function<int(int, int)> handler) override { measure_ = std::move(handler); }
    void SetEventHandler(std::function<void(int, UiEvent, int)> handler) override { event_ = std::move(handler); }
    void SetCloseQueryHandler(std::function<bool()> handler) override { closeQuery_ = std::move(handler); }
    int16_t GetKeyState(int virtualKey) override;
    std::optional<std::string> OpenFileDialog(const std::string& title, const std::string& filter) override;
    bool CloseWindowTitled(const std::string& caption) override;

    // Caption and frame of a dialog-bordered window, as a classic Windows theme draws them.
    static constexpr int kNonClientHeight = 29;

    // The window as a person would see it: controls by form name.
    const UiControlState* Control(const std::string& name) const;
    int ClientWidth() const { return clientWidth_; }
    int ClientHeight() const { return clientHeight_; }
    int WindowHeight() const { return clientHeight_ + kNonClientHeight; }
    // The item rectangle Windows gives the owner-draw handler for the closed list's selection field.
    static UiRect SelectionFieldRect(const UiControlState& list);
    // Paints item n of a list through the program's draw handler (selected: the focused look).
    std::vector<UiDrawOp> DrawListItem(const std::string& name, int item, bool selected);
    // The height of item n of a dropped list, as Windows asks the program for it (0: the program
    // does not answer, the list's own item height holds).
    int MeasureListItem(const std::string& name, int item) const;
    // Whether a person can reach the control, as the Windows window decides it: shown, enabled,
    // inside the client area and not under a later list, bar, picture or panel.
    bool Reachable(const std::string& name) const;
    // The user: a click on a button, a choice in a list (ignored when the control cannot be reached,
    // as Windows would), keys held down, the file-open dialog's answer.
    bool Click(const std::string& name);
    // Actions the user takes, one each time the shown window waits for input (see SimOptions). An
    // action given as "at:MS:ACTION" is taken instead once the run's virtual time reaches MS
    // milliseconds, and "progress:P:ACTION" once a shown progress bar reaches P percent: the user
    // acts while a job runs, as the window goes on dispatching input meanwhile.
    void SetUserActions(std::vector<std::string> actions);
    bool Choose(const std::string& name, int item);
    // A selection change that reaches the list whether or not a person could: what another program
    // sends to it (a posted arrow key, UI automation), which Windows delivers to a covered or
    // disabled control as well. False only for a control or item that does not exist.
    bool SendSelection(const std::string& name, int item);
    void HoldKey(int virtualKey, bool down);
    // The user closes the main window (its close box, Alt+F4): possible only while it shows a close
    // box that is not greyed; the program's close query may refuse it, as the Windows window asks
    // it. Closed: the close event ran and the loop ends.
    CloseOutcome UserCloses();
    // The window moves to a monitor of this DPI: the text measure follows it and the program hears
    // of the change.
    void SetDpi(int dpi);
    int Dpi() const { return dpi_; }
    void SetOpenFileAnswer(std::optional<std::string> path) { openFile_ = std::move(path); }
    // How often the file-open dialog was shown.
    int OpenFileDialogs() const { return fileDialogs_; }
    const std::vector<std::string>& ClosedWindowTitles() const { return closedTitles_; }
    // The text frame of the window as it is now.
    std::string Render() const;
    // Prints the frame when the window is visible and has changed noticeably since last printed.
    void ShowIfChanged();

    // Delivers WM_POWERBROADCAST to the main window: the handler's answer, 0 when none is set.
    uint32_t DeliverPowerBroadcast(uint32_t event) { return power_ ? power_(event) : 0; }
    bool PowerBroadcastHandlerSet() const { return static_cast<bool>(power_); }
    // Something that happens while a message box is open (its modal loop still dispatches the
    // main window's messages): fn runs once per box, before the box is answered; not for boxes
    // that fn itself causes.
    void WhileBoxShown(std::function<void()> fn) { whileBox_ = std::move(fn); }

    // A mutex held by another process of the machine, made by an owner (another copy of the
    // program: SYSTEM or Administrators). nullopt: its DACL keeps this process out.
    void HoldMutexElsewhere(const std::string& name, std::optional<OwnerKind> owner = OwnerKind::kAdministrators) {
        foreign_[name] = owner;
    }

    const std::vector<ShownBox>& Boxes() const { return boxes_; }
    const std::string& Caption() const { return caption_; }
    bool SystemMenu() const { return systemMenu_; }
    bool CloseEnabled() const { return closeEnabled_; }
    bool WindowEverShown() const { return everShown_; }
    bool WindowVisible() const { return visible_; }
    int BroughtToFront() const { return broughtToFront_; }
    // The shutdown block reason in force (empty: none), and every create ("+reason") and destroy
    // ("-") call in order.
    const std::string& ShutdownBlockReason() const { return blockReason_; }
    const std::vector<std::string>& ShutdownBlockCalls() const { return blockCalls_; }
    // WM_QUERYENDSESSION: whether the main window lets the session end.
    bool QueryEndSession() const { return blockReason_.empty(); }

private:
    struct Timer {
        uint32_t intervalMs;
        int64_t dueNs;
        std::function<void()> cb;
    };
    bool FireDueTimers();
    bool RunPosted();
    int64_t NextDueNs() const;
    int DefaultAnswer(uint32_t flags) const;

    SimClock& clock_;
    std::deque<std::string> answers_;
    std::deque<std::string> userActions_;
    // Takes the next user action when the window is shown; false when none is left.
    bool TakeUserAction();
    // Carries out one action ("click:NAME", "choose:NAME:ITEM"); false when nothing reacts.
    bool DoUserAction(const std::string& action);
    struct TimedAction {
        bool atTime = true;  // at a virtual time; otherwise at a progress value
        int64_t dueNs = 0;
        int percent = 0;
        std::string action;
    };
    std::vector<TimedAction> timedActions_;
    // Takes every timed action that is due, in the order given; true when one was taken.
    bool RunTimedActions();
    // The earliest time an action at a virtual time is due while the window is shown (none: max).
    int64_t NextTimedActionNs() const;
    bool interactive_;
    bool echo_;
    std::thread::id gui_;
    bool quit_ = false;
    bool quitPending_ = false;
    // How long the user takes to answer a message box on the virtual clock; the box's modal loop
    // dispatches the main window's timers and posted work meanwhile, as on Windows.
    static constexpr int64_t kBoxReadingNs = 10'000'000'000;
    // The box's modal loop: true when a quit request closed the box before the user answered.
    bool BoxModalLoop();
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;
    std::map<uint32_t, Timer> timers_;
    std::vector<ShownBox> boxes_;
    std::string caption_;
    bool systemMenu_ = true;
    bool closeEnabled_ = true;
    bool visible_ = false;
    bool everShown_ = false;
    std::map<std::string, std::optional<OwnerKind>> foreign_;
    std::map<MutexHandle, std::string> own_;
    std::map<MutexHandle, OwnerKind> opened_;
    MutexHandle nextMutex_ = 0x100;
    int broughtToFront_ = 0;
    std::function<uint32_t(uint32_t)> power_;
    std::function<void()> whileBox_;
    bool inWhileBox_ = false;
    std::string blockReason_;
    std::vector<std::string> blockCalls_;

    // The window's controls.
    std::string RenderFrame(bool forComparison) const;
    bool show_ = false;
    int clientWidth_ = 0, clientHeight_ = 0;
    std::map<int, UiControlState> controls_;
    std::vector<int> order_;
    std::function<std::vector<UiDrawOp>(const UiDrawItem&)> draw_;
    std::function<int(int, int)> measure_;
    std::function<void(int, UiEvent, int)> event_;
    std::function<bool()> closeQuery_;
    int dpi_ = 96;
    // Whether the control at position k of order_ lies under a later opaque control or outside the
    // client area.
    bool Covered(size_t k) const;
    std::set<int> keysDown_;
    std::optional<std::string> openFile_;
    int fileDialogs_ = 0;
    std::vector<std::string> closedTitles_;
    std::string lastShown_;
};

}  // namespace kestrel::sim
