// Closing the main window as a person closes it. The simulated window lets a close through exactly
// where the Windows window does (a close box that is there and not greyed, then the program's close
// query), the program refuses it during an update and in deployment runs, and a simulated user who
// is left with a window nothing will change and nobody can close makes the run fail, not hang.
#include <gtest/gtest.h>

#include "app/Entry.h"
#include "app/KestrelMain.h"
#include "support/WorkflowRun.h"

using namespace kestrel;
using sim::CloseOutcome;

namespace {

const char* OutcomeName(CloseOutcome o) {
    switch (o) {
    case CloseOutcome::Closed: return "closed";
    case CloseOutcome::Refused: return "refused";
    case CloseOutcome::NoCloseBox: return "no close box";
    case CloseOutcome::NoWindow: return "no window";
    }
    return "?";
}

std::vector<uint8_t> Ks600Package() {
    test::PackImage image;
    image.newFw = "KS6R0200";
    image.fwExt = "S6R0200";
    image.model = "KESTREL KS600 512GB";
    test::PackSpec spec;
    // bReBoot, bNFlashAuto, bWindowsFlash: the demonstration package's options.
    spec.digits = test::OptionDigits({{4, '1'}, {15, '1'}, {27, '1'}});
    spec.images.push_back(image);
    return test::BuildPackage(spec);
}

}  // namespace

TEST(Closing, WhereTheUserMayCloseTheWindow) {
    struct Case {
        const char* what;
        bool deploy, updating, autoRun, shown, systemMenu, closeEnabled;
        CloseOutcome outcome;
    } cases[] = {
        {"the idle interactive window", false, false, false, true, true, true, CloseOutcome::Closed},
        {"during an update", false, true, false, true, true, true, CloseOutcome::Refused},
        {"between two drives of the automatic run", false, false, true, true, true, true, CloseOutcome::Refused},
        {"a deployment window: no window menu", true, false, false, true, false, true, CloseOutcome::NoCloseBox},
        {"a deployment run asked by another program", true, false, false, true, true, true, CloseOutcome::Refused},
        {"Close greyed in the window menu", false, false, false, true, true, false, CloseOutcome::NoCloseBox},
        {"the window not shown", false, false, false, false, true, true, CloseOutcome::NoWindow},
    };
    const auto block = Ks600Package();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = test::MakeMachine();
        TKestrelMain w(m->platform(), PackageView(block), {});
        w.bLogEnabled = true;
        w.sLogFile = test::kWorkflowLog;
        w.iErrorLevel = exitcode::kOk;
        w.bDeployMode = c.deploy;
        w.bUpdateRunning = c.updating;
        w.bAutoRunning = c.autoRun;
        m->ui().SetSystemMenu(c.systemMenu);
        m->ui().SetCloseEnabled(c.closeEnabled);
        m->ui().SetMainWindowVisible(c.shown);
        const CloseOutcome got = m->ui().UserCloses();
        EXPECT_STREQ(OutcomeName(got), OutcomeName(c.outcome));
        const bool closed = c.outcome == CloseOutcome::Closed;
        EXPECT_EQ(m->ui().QuitRequested(), closed);
        EXPECT_EQ(w.iErrorLevel, closed ? exitcode::kStartupOrDeclined : exitcode::kOk);
        const std::string log = m->files().ReadWholeFile(test::kWorkflowLog).value_or("");
        EXPECT_EQ(log.find("FormClose: the window is closed without updating") != std::string::npos, closed) << log;
        if (c.outcome == CloseOutcome::Refused) {
            EXPECT_NE(log.find("FormCloseQuery: refused"), std::string::npos) << log;
        }
    }
}

// A person presses Alt+F4 while the image goes down: the window stays, the download finishes on the
// drive it began on, the rescan confirms it and the run ends with the update's own code.
TEST(Closing, ACloseDuringTheDownloadIsRefusedAndTheUpdateFinishes) {
    test::StateDir state;
    std::optional<CloseOutcome> outcome;
    std::string statusAtClose;
    auto r = test::RunUpdate(Ks600Package(), nlohmann::json::object(), state.path(), {}, {}, test::Entry::Click,
                             [&](TKestrelMain&, sim::SimMachine& m) {
                                 m.ui().SetMainWindowVisible(true);
                                 // A timer of the test's own: it fires in the update's waits.
                                 m.ui().SetTimer(0x7E57, 20, [&m, &outcome, &statusAtClose] {
                                     const UiControlState* status = m.ui().Control("cbMsg");
                                     if (outcome || status == nullptr || !status->visible || status->text != "FW updating ...") return;
                                     statusAtClose = status->text;
                                     outcome = m.ui().UserCloses();
                                     m.ui().KillTimer(0x7E57);
                                 });
                             });
    ASSERT_TRUE(outcome.has_value()) << "the download was never seen\n" << r.log;
    EXPECT_STREQ(OutcomeName(*outcome), "refused");
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(test::StateRevision(state.path(), "KS6A26130000123"), "KS6R0200");
    EXPECT_NE(r.log.find("FormCloseQuery: refused, an update is running"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("FormClose: "), std::string::npos) << r.log;
    EXPECT_LT(r.log.find("FormCloseQuery: refused"), r.log.find("End of Download FW image")) << "refused while the image went down";
}

TEST(Closing, AnIdleWindowNobodyCanCloseFailsTheRunInsteadOfHanging) {
    struct Case {
        const char* what;
        bool shown, systemMenu, refuse;
        const char* says;
    } cases[] = {
        {"a hidden window", false, true, false, "the main window is hidden"},
        {"no window menu", true, false, false, "no usable close box"},
        {"the program refuses", true, true, true, "refuses to close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = test::MakeMachine();
        sim::SimUi& ui = m->ui();
        ui.SetSystemMenu(c.systemMenu);
        ui.SetMainWindowVisible(c.shown);
        ui.SetCloseQueryHandler([&c] { return !c.refuse; });
        try {
            ui.RunMessageLoop();
            ADD_FAILURE() << "the loop ended as if the window had closed";
        } catch (const sim::SimUserError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("would never end"), std::string::npos) << e.what();
        }
    }
    // A window the user can close ends the loop, through the close event.
    auto m = test::MakeMachine();
    int closes = 0;
    m->ui().SetEventHandler([&closes](int, UiEvent event, int) { closes += event == UiEvent::Close; });
    m->ui().SetMainWindowVisible(true);
    m->ui().RunMessageLoop();
    EXPECT_TRUE(m->ui().QuitRequested());
    EXPECT_EQ(closes, 1);
}

// A deployment window whose timer never comes: the simulated user's message, never a close of a
// window that has no close box.
TEST(Closing, ADeploymentWindowIsNeverClosedByTheSimulatedUser) {
    auto m = test::MakeMachine();
    sim::SimUi& ui = m->ui();
    ui.SetMainWindowVisible(true);
    ui.SetSystemMenu(false);
    TKestrelMain w(m->platform(), PackageView(Ks600Package()), {});
    w.bDeployMode = true;
    EXPECT_FALSE(w.FormCloseQuery());
    EXPECT_THROW(ui.RunMessageLoop(), sim::SimUserError);
}
