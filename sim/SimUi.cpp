/*
 * Runs the simulated GUI thread's message loop on a SimClock. Work can be posted from any thread
 * under postedMutex_, and timers are kept by id. Scripted user actions come as plain ones, at a
 * virtual time, or at a progress percent. Message boxes are answered from a script or the
 * terminal. RunMessageLoop and ProcessMessages take the same steps in order: print a changed
 * frame, run posted work, fire due timers, then take due timed actions. When nothing is left, the
 * main loop takes a plain user action, waits for the next due time, or makes the user close the
 * window, and throws SimUserError if it cannot. Named mutexes and shutdown block reasons are
 * tracked as plain maps and call logs.
 */
#include "sim/SimUi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace kestrel::sim {

// gui_ records the constructing thread as the GUI thread, so the object must be built on the
// thread that later runs the loop.
SimUi::SimUi(SimClock& clock, std::vector<std::string> answers, bool interactive, bool echo)
    : clock_(clock), answers_(answers.begin(), answers.end()), interactive_(interactive), echo_(echo), gui_(std::this_thread::get_id()) {}

void SimUi::PostToGuiThread(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        posted_.push_back(std::move(fn));
    }
    // A GUI thread waiting on the virtual clock wakes for it.
    clock_.WakeWaiters();
}

bool SimUi::RunPosted() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        // Swapping the whole queue out under the lock lets callbacks post more work without
        // deadlock; work they post runs on the next call, not in this batch.
        batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
    return !batch.empty();
}

int64_t SimUi::NextDueNs() const {
    int64_t due = NextTimedActionNs();
    // With a timer due at 5 ms and an action at 3 ms this gives 3 ms; with neither it stays at
    // int64 max.
    for (const auto& [id, t] : timers_) due = std::min(due, t.dueNs);
    return due;
}

void SimUi::SetUserActions(std::vector<std::string> actions) {
    userActions_.clear();
    timedActions_.clear();
    for (const std::string& a : actions) {
        // "at:1500:click:btnGo" and "progress:50:choose:cboDrives:1" become timed actions; any
        // other string is queued unchanged as a plain action.
        const bool at = a.rfind("at:", 0) == 0, progress = a.rfind("progress:", 0) == 0;
        if (!at && !progress) {
            userActions_.push_back(a);
            continue;
        }
        // Skips the prefix: "at:" is 3 characters, "progress:" is 9.
        const size_t from = at ? 3 : 9;
        const size_t colon = a.find(':', from);
        if (colon == std::string::npos) throw std::runtime_error("user action \"" + a + "\": expected at:MS:ACTION or progress:P:ACTION");
        // atoll gives 0 for text that is not a number, so such an action is due at once.
        const long long value = std::atoll(a.substr(from, colon - from).c_str());
        TimedAction t;
        t.atTime = at;
        // Milliseconds to nanoseconds: 1500 becomes 1'500'000'000.
        t.dueNs = at ? value * 1'000'000 : 0;
        t.percent = progress ? static_cast<int>(value) : 0;
        // The action is everything after the number, so it may itself hold colons.
        t.action = a.substr(colon + 1);
        timedActions_.push_back(t);
    }
}

int64_t SimUi::NextTimedActionNs() const {
    int64_t due = std::numeric_limits<int64_t>::max();
    // A hidden window takes no input: its actions wait, and must not wake a wait that cannot end.
    if (!visible_) return due;
    for (const TimedAction& t : timedActions_)
        if (t.atTime) due = std::min(due, t.dueNs);
    return due;
}

bool SimUi::RunTimedActions() {
    if (timedActions_.empty() || !visible_) return false;
    // Highest position among shown bars, or -1 when none is shown, so a progress action even at 0
    // waits for a bar; the position is compared with the percent as it is.
    int bar = -1;
    for (const auto& [id, c] : controls_) {
        const auto panel = controls_.find(c.parent);
        const bool shown = c.visible && (c.parent == 0 || (panel != controls_.end() && panel->second.visible));
        if (c.kind == UiKind::ProgressBar && shown) bar = std::max(bar, c.position);
    }
    const int64_t now = clock_.NowNs();
    bool took = false;
    for (size_t i = 0; i < timedActions_.size();) {
        // Copied because the erase below would invalidate a reference; i is not advanced after an
        // erase since the next action slides into slot i.
        const TimedAction t = timedActions_[i];
        if (t.atTime ? now < t.dueNs : bar < t.percent) {
            ++i;
            continue;
        }
        // Erased before it runs, so a handler that re-enters this method cannot take it twice.
        timedActions_.erase(timedActions_.begin() + static_cast<std::ptrdiff_t>(i));
        if (echo_) std::fprintf(stderr, "[sim] the user, at %.3f s: %s\n", static_cast<double>(now) / 1e9, t.action.c_str());
        if (!DoUserAction(t.action) && echo_)
            std::fprintf(stderr, "[sim] (nothing happens: no such shown, enabled control or item)\n");
        took = true;
    }
    return took;
}

bool SimUi::FireDueTimers() {
    bool fired = false;
    const int64_t now = clock_.NowNs();
    // Copy the ids first: a callback may set or kill timers.
    std::vector<uint32_t> due;
    for (const auto& [id, t] : timers_)
        if (t.dueNs <= now) due.push_back(id);
    for (uint32_t id : due) {
        auto it = timers_.find(id);
        // An earlier callback in this pass may have killed or rescheduled this timer.
        if (it == timers_.end() || it->second.dueNs > now) continue;
        // Rescheduled from now, before the callback: a 100 ms timer fired late at 350 ms is next
        // due at 450 ms, with no burst of catch-up firings.
        it->second.dueNs = now + static_cast<int64_t>(it->second.intervalMs) * 1'000'000;
        // The callback is copied so it survives even if it kills or replaces its own timer.
        auto cb = it->second.cb;
        cb();
        fired = true;
    }
    return fired;
}

// One pass without waiting; plain user actions are taken only by RunMessageLoop.
void SimUi::ProcessMessages() {
    ShowIfChanged();
    RunPosted();
    FireDueTimers();
    RunTimedActions();
}

void SimUi::WaitForMessages(uint32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        if (!posted_.empty()) return;
    }
    // The wait ends at the timeout or the next timer or virtual-time action, whichever comes
    // first.
    const int64_t until = std::min(clock_.NowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000, NextDueNs());
    if (clock_.IsVirtual()) {
        // On the virtual clock the wait ends early once work is posted; PostToGuiThread's
        // WakeWaiters makes the predicate be checked again.
        clock_.WaitUntilNs(until, [this] {
            std::lock_guard<std::mutex> lock(postedMutex_);
            return !posted_.empty();
        });
        return;
    }
    // Real time: sleep in short slices so work posted from another thread is seen soon.
    while (clock_.NowNs() < until) {
        {
            std::lock_guard<std::mutex> lock(postedMutex_);
            if (!posted_.empty()) return;
        }
        // Sleeps in 2 ms slices at most.
        clock_.SleepUntilNs(std::min(until, clock_.NowNs() + 2'000'000));
    }
}

bool SimUi::TakeUserAction() {
    // A hidden window leaves the queue untouched; an action that finds nothing to act on is still
    // used up.
    if (userActions_.empty() || !visible_) return false;
    const std::string action = userActions_.front();
    userActions_.pop_front();
    if (echo_) std::fprintf(stderr, "[sim] the user: %s\n", action.c_str());
    if (!DoUserAction(action) && echo_) std::fprintf(stderr, "[sim] (nothing happens: no such shown, enabled control or item)\n");
    return true;
}

bool SimUi::DoUserAction(const std::string& action) {
    // Whatever became of a close was said; a refused close leaves the window as it was.
    if (action == "close") return UserCloses() != CloseOutcome::NoWindow;
    if (action.rfind("click:", 0) == 0) return Click(action.substr(6));
    // "choose:" goes through Choose, which needs a reachable control; "send:" goes through
    // SendSelection, which does not.
    for (const bool person : {true, false}) {
        const std::string verb = person ? "choose:" : "send:";
        if (action.rfind(verb, 0) != 0) continue;
        const std::string rest = action.substr(verb.size());
        // The last colon splits name and item, so "choose:a:b:3" names "a:b"; a non-numeric item
        // becomes 0.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        const std::string name = rest.substr(0, colon);
        const int item = std::atoi(rest.c_str() + colon + 1);
        return person ? Choose(name, item) : SendSelection(name, item);
    }
    return false;
}

void SimUi::RunMessageLoop() {
    while (!quit_) {
        ShowIfChanged();
        // After any work the pass starts again, so frames, posted work and timers come before user
        // actions; the || means timers fire only on a pass where nothing was posted.
        if (RunPosted() || FireDueTimers() || RunTimedActions()) continue;
        if (quit_) break;
        // The user acts while the window waits for input.
        if (TakeUserAction()) continue;
        // An action due at a later virtual time is waited for like a timer.
        if (timers_.empty() && NextTimedActionNs() == std::numeric_limits<int64_t>::max()) {
            {
                // Another thread may have posted after RunPosted emptied the queue.
                std::lock_guard<std::mutex> lock(postedMutex_);
                if (!posted_.empty()) continue;
            }
            // Nothing can happen any more: the user closes the window, as a person would, and only
            // in the ways Windows lets a person do it. Where that is not possible the run would wait
            // for ever on Windows; here it fails and says why.
            ShowIfChanged();
            if (!visible_)
                throw SimUserError("the simulated user is stuck: nothing is left to happen and the main window is hidden, so nobody can close it (on Windows the run would never end)");
            if (echo_) std::fprintf(stderr, "[sim] the window is idle; the user closes it\n");
            // Closed has called RequestQuit, so the continue ends the loop.
            switch (UserCloses()) {
            case CloseOutcome::Closed: break;
            case CloseOutcome::Refused:
                throw SimUserError("the simulated user is stuck: the idle window refuses to close (on Windows the run would never end)");
            case CloseOutcome::NoCloseBox:
                throw SimUserError("the simulated user is stuck: the idle window has no usable close box (on Windows the run would never end)");
            case CloseOutcome::NoWindow:
                throw SimUserError("the simulated user is stuck: the idle window is gone (on Windows the run would never end)");
            }
            continue;
        }
        // Waits with the longest timeout; the next timer or timed action still bounds it.
        WaitForMessages(std::numeric_limits<uint32_t>::max());
    }
    // This loop took the quit message.
    quitPending_ = false;
}

void SimUi::SetTimer(uint32_t id, uint32_t intervalMs, std::function<void()> callback) {
    // Replaces any timer with this id and restarts its schedule, first due one interval from now.
    timers_[id] = Timer{intervalMs, clock_.NowNs() + static_cast<int64_t>(intervalMs) * 1'000'000, std::move(callback)};
}

void SimUi::KillTimer(uint32_t id) { timers_.erase(id); }

int SimUi::DefaultAnswer(uint32_t flags) const {
    // The low four bits pick the button set; any other set answers OK.
    switch (flags & 0xF) {
    case MB_OKCANCEL_FLAG: return ID_OK;
    case MB_YESNO_FLAG: return ID_YES;
    default: return ID_OK;
    }
}

int SimUi::MessageBox(const std::string& text, const std::string& title, uint32_t flags) {
    int answer = DefaultAnswer(flags);
    const bool yesNo = (flags & 0xF) == MB_YESNO_FLAG;
    const bool okCancel = (flags & 0xF) == MB_OKCANCEL_FLAG;
    // Case-insensitive; anything unrecognised becomes ID_OK and is mapped to the box's buttons
    // below.
    auto parse = [&](std::string a) {
        std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (a == "yes" || a == "y") return ID_YES;
        if (a == "no" || a == "n") return ID_NO;
        if (a == "cancel" || a == "c") return ID_CANCEL;
        return ID_OK;
    };
    ShowIfChanged();
    if (echo_) std::fprintf(stderr, "[sim] message box \"%s\":\n%s\n", title.c_str(), text.c_str());
    // inWhileBox_ keeps boxes that whileBox_ itself shows from running it again.
    if (whileBox_ && !inWhileBox_) {
        inWhileBox_ = true;
        whileBox_();
        inWhileBox_ = false;
    }
    // The modal loop runs first, so timers and posted work run before the answer; a quit there
    // returns 0 without using a scripted answer.
    if (BoxModalLoop()) {
        // Windows closes a box whose modal loop takes a quit message: nobody answered it.
        if (echo_) std::fprintf(stderr, "[sim] -> none (closed by a quit request)\n");
        boxes_.push_back(ShownBox{text, title, flags, 0});
        return 0;
    }
    // Every box uses up one scripted answer, an OK-only box too.
    if (!answers_.empty()) {
        answer = parse(answers_.front());
        answers_.pop_front();
    } else if (interactive_ && (yesNo || okCancel)) {
        std::fprintf(stderr, yesNo ? "[sim] answer (yes/no): " : "[sim] answer (ok/cancel): ");
        std::string line;
        if (std::getline(std::cin, line)) answer = parse(line);
    }
    // An answer that the box has no button for is taken as its default.
    if (yesNo && answer != ID_YES && answer != ID_NO) answer = ID_YES;
    if (okCancel && answer != ID_OK && answer != ID_CANCEL) answer = ID_OK;
    if (!yesNo && !okCancel) answer = ID_OK;
    if (echo_) std::fprintf(stderr, "[sim] -> %s\n", answer == ID_YES ? "Yes" : answer == ID_NO ? "No" : answer == ID_CANCEL ? "Cancel" : "OK");
    boxes_.push_back(ShownBox{text, title, flags, answer});
    return answer;
}

bool SimUi::BoxModalLoop() {
    if (quitPending_) return true;
    // Off the virtual clock, or off the GUI thread, the box is answered at once.
    if (!clock_.IsVirtual() || !IsGuiThread()) return false;
    const int64_t until = clock_.NowNs() + kBoxReadingNs;
    while (!quitPending_ && clock_.NowNs() < until) {
        // Only posted work and timers run here; timed and plain user actions wait until the box is
        // gone.
        if (RunPosted() || FireDueTimers()) continue;
        // Rounds up to whole milliseconds: 1.5 ms left waits 2 ms, so the loop reaches until
        // instead of spinning on a 0 ms timeout.
        WaitForMessages(static_cast<uint32_t>((until - clock_.NowNs() + 999'999) / 1'000'000));
    }
    return quitPending_;
}

void SimUi::SetMainWindowVisible(bool visible) {
    visible_ = visible;
    // everShown_ stays true once set, even after the window is hidden.
    if (visible) everShown_ = true;
    ShowIfChanged();
}

MutexHandle SimUi::CreateNamedMutex(const std::string& name, bool& existed) {
    existed = false;
    if (const auto f = foreign_.find(name); f != foreign_.end()) {
        existed = true;
        // existed is already true here, so the caller sees an existing mutex it cannot open.
        if (!f->second) return 0;  // ERROR_ACCESS_DENIED
        const MutexHandle h = nextMutex_++;
        opened_[h] = *f->second;
        return h;
    }
    for (const auto& [h, n] : own_)
        if (n == name) {
            // This process's own: made by the running account.
            existed = true;
            // A second create of a name this process made gets a new handle that reports the
            // running user as owner.
            const MutexHandle other = nextMutex_++;
            opened_[other] = OwnerKind::kRunningUser;
            return other;
        }
    // Handles count up from 0x100 and are never reused.
    const MutexHandle h = nextMutex_++;
    own_[h] = name;
    return h;
}

OwnerKind SimUi::MutexOwner(MutexHandle h) {
    if (const auto it = opened_.find(h); it != opened_.end()) return it->second;
    // A handle found in neither map reports kUnknown.
    return own_.count(h) ? OwnerKind::kRunningUser : OwnerKind::kUnknown;
}

void SimUi::CloseMutex(MutexHandle h) {
    // Closing the creating handle removes the name from own_, so a later create of it starts a new
    // mutex.
    own_.erase(h);
    opened_.erase(h);
}

bool SimUi::BringOtherInstanceToFront(const std::string& /*windowClass*/, const std::string& /*title*/) {
    // Only counts calls; it always succeeds.
    ++broughtToFront_;
    return true;
}

bool SimUi::ShutdownBlockReasonCreate(const std::string& reason) {
    // Logged before the check, so refused calls appear in ShutdownBlockCalls too; a refusal keeps
    // any earlier reason.
    blockCalls_.push_back("+" + reason);
    // Windows refuses an empty reason.
    if (reason.empty()) return false;
    blockReason_ = reason;
    return true;
}

bool SimUi::ShutdownBlockReasonDestroy() {
    blockCalls_.push_back("-");
    // Windows answers false when the window has no reason set.
    if (blockReason_.empty()) return false;
    blockReason_.clear();
    return true;
}

}  // namespace kestrel::sim
