// The main window's logic through a fake shell: menu marks, tray callback,
// blink, tray registration and every command handler.
#include "shell/main_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fake_shell.h"
#include "shell/sjis_text.h"
#include "shell/watchdog.h"

namespace {

// The commands' fixed waits (a second each) are counted instead of slept, for
// every test of this program (the accept loop's too).
std::atomic<long long> gWaitedMs{0};
// The initializer of a namespace-scope constant installs the hook before main runs the tests, so
// no test has to do it; the bool exists only to carry it.
const bool kWaitsCounted = [] {
    gClockHooks.sleepMs = [](int ms) { gWaitedMs += ms; };
    return true;
}();

// Ties shell and window together both ways: the window gets the shell to make its requests, the
// shell gets the window to dispatch to. The destructor's body runs while both members are still
// alive, so tearing down the window can still call the shell.
struct Window {
    FakeShell shell;
    MainWindow window;
    Window() {
        InitMainWindow(&window, &shell);
        shell.window = &window;
    }
    ~Window() { DestroyMainWindow(&window); }
    // Goes on until the queue is empty, so messages that a handler posts while it runs, such as
    // the close request after Exit, are handled too.
    void PumpAll() {
        while (shell.PumpOneMessage() == 1) {
        }
    }
};

// Each mark depends on one value alone: Stop proxy is unchecked only for state 0, Load from dat
// file is checked only for mode 1. State 5 with mode -1 therefore gives checked and unchecked.
TEST(MenuMarks, FollowStateAndDatMode) {
    struct Case {
        int state, datMode;
        bool stop, dat;
    };
    const Case kCases[] = {
        {0, 1, false, true},
        {2, 1, true, true},
        {0, 0, false, false},
        {2, 0, true, false},
        // Values the menu does not know leave the marks as the menu is drawn:
        // Stop proxy checked, Load from dat file unchecked.
        {1, 1, true, true},
        {0, 7, false, false},
        {5, -1, true, false},
    };
    for (const Case& c : kCases) {
        TrayMenuMarks m = MenuMarksFor(c.state, c.datMode);
        EXPECT_EQ(m.stopProxy, c.stop) << c.state << "," << c.datMode;
        EXPECT_EQ(m.loadFromDat, c.dat) << c.state << "," << c.datMode;
    }
}

TEST(TrayCallback, OnlyRightButtonDownOpensMenuWithCurrentMarks) {
    Window w;
    // The gap at 0x204 is the Win32 message for the right button going down; its neighbours,
    // release and double click included, must not open the menu.
    for (long ev : {0x200L, 0x201L, 0x202L, 0x203L, 0x205L, 0x206L})
        HandleWindowMessage(&w.window, kMsgTrayCallback, ev);
    EXPECT_TRUE(w.shell.Menus().empty());

    HandleWindowMessage(&w.window, kMsgTrayCallback, kMouseRightDown);
    OnStopProxy(&w.window);
    HandleWindowMessage(&w.window, kMsgTrayCallback, kMouseRightDown);
    OnLoadFromDat(&w.window);
    HandleWindowMessage(&w.window, kMsgTrayCallback, kMouseRightDown);
    OnStopProxy(&w.window);
    OnLoadFromDat(&w.window);
    HandleWindowMessage(&w.window, kMsgTrayCallback, kMouseRightDown);

    std::vector<TrayMenuMarks> menus = w.shell.Menus();
    ASSERT_EQ(menus.size(), 4u);
    // The marks are worked out each time the menu opens. From state 0 and mode 1 the first toggle
    // checks Stop proxy, the second unchecks Load from dat file, and the last pair restores both.
    const bool wantStop[] = {false, true, true, false};
    const bool wantDat[] = {true, true, false, true};
    for (size_t i = 0; i < menus.size(); i++) {
        EXPECT_EQ(menus[i].stopProxy, wantStop[i]) << i;
        EXPECT_EQ(menus[i].loadFromDat, wantDat[i]) << i;
    }
}

// The first registration is recorded in added, so modified holds exactly one record for each blink
// message.
TEST(Blink, AlternatesIconsAndKeepsTip) {
    Window w;
    AddTrayIcon(&w.window);
    const int messages[] = {kMsgBlinkOn, kMsgBlinkOff, kMsgBlinkOn};
    for (int m : messages)
        w.shell.PostMessage(m);
    w.PumpAll();
    std::vector<TrayIconRecord> mods = w.shell.Modified();
    ASSERT_EQ(mods.size(), 3u);
    const int want[] = {kIconBlinkOn, kIconBlinkOff, kIconBlinkOn};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(mods[i].icon, want[i]) << i;
        // Each change sends a whole record, not just the icon, so tip and callback must be filled
        // in again or the icon would lose them.
        EXPECT_EQ(mods[i].tip, kShTrayTip);
        EXPECT_EQ(mods[i].callbackMessage, kMsgTrayCallback);
    }
    EXPECT_EQ(w.window.windowIcon, kIconBlinkOn);
}

// The two failures are treated differently. A refused add shows the message, tries a modify and
// asks for the window to close. A timed-out one only gets the modify: no message, and the program
// stays.
TEST(AddTrayIcon, RegistrationAndItsFailures) {
    struct Case {
        int addResult, modifyResult;
        size_t messages, modifies;
        bool closePosted;
    };
    const Case kCases[] = {
        {kTrayAdded, 0, 0, 0, false},
        {kTrayFailed, 0, 1, 1, true},
        {kTrayTimedOut, 0, 0, 1, false},
        {kTrayFailed, -1, 1, 1, true},  // the modify failing too only costs a wait
    };
    for (const Case& c : kCases) {
        Window w;
        w.shell.addResult = c.addResult;
        w.shell.modifyResult = c.modifyResult;
        AddTrayIcon(&w.window);
        ASSERT_EQ(w.shell.added.size(), 1u);
        EXPECT_EQ(w.shell.added[0].icon, kIconMain);
        EXPECT_EQ(w.shell.added[0].tip, kShTrayTip);
        EXPECT_EQ(w.shell.added[0].tip.size(), 23u);
        EXPECT_EQ(w.shell.added[0].callbackMessage, kMsgTrayCallback);
        EXPECT_EQ(w.shell.messages.size(), c.messages) << c.addResult;
        if (c.messages == 1) {
            EXPECT_EQ(w.shell.messages[0].first, kShTrayAddFailed);
        }
        EXPECT_EQ(w.shell.modified.size(), c.modifies) << c.addResult;
        std::vector<int> posted = w.shell.Posted();
        // The history shows the request without pumping, so the window itself has not closed yet.
        bool close = !posted.empty() && posted.back() == kMsgClose;
        EXPECT_EQ(close, c.closePosted) << c.addResult;
    }
}

TEST(TaskbarCreated, AddsTheCurrentIconAgain) {
    Window w;
    AddTrayIcon(&w.window);
    HandleWindowMessage(&w.window, kMsgBlinkOn, 0);
    HandleWindowMessage(&w.window, kMsgTaskbarCreated, 0);
    ASSERT_EQ(w.shell.added.size(), 2u);
    // When the taskbar is created anew, the icon comes back as it last looked, here the blink
    // icon, not the main one it was first added with.
    EXPECT_EQ(w.shell.added[1].icon, kIconBlinkOn);
    EXPECT_EQ(w.shell.added[1].tip, kShTrayTip);
}

TEST(Commands, StopProxyAndLoadFromDatToggle) {
    struct Case {
        int from, to;
    };
    // The toggle moves between 0 and 2 only. State 1, which Exit sets, stays as it is, so the
    // command can't bring back a proxy that is ending.
    const Case kStop[] = {{0, 2}, {2, 0}, {1, 1}, {7, 7}};
    for (const Case& c : kStop) {
        Window w;
        w.window.controller.state.store(c.from);
        HandleWindowMessage(&w.window, kCmdStopProxy, 0);
        EXPECT_EQ(w.window.controller.state.load(), c.to) << c.from;
    }
    const Case kDat[] = {{1, 0}, {0, 1}, {5, 5}};
    for (const Case& c : kDat) {
        Window w;
        w.window.controller.datMode.store(c.from);
        HandleWindowMessage(&w.window, kCmdLoadFromDat, 0);
        EXPECT_EQ(w.window.controller.datMode.load(), c.to) << c.from;
    }
    // Nothing is stored first here, so getting 1 back after two toggles also shows that a new
    // window starts in mode 1.
    Window twice;
    OnLoadFromDat(&twice.window);
    OnLoadFromDat(&twice.window);
    EXPECT_EQ(twice.window.controller.datMode.load(), 1);
}

TEST(Commands, ExitStopsDeletesIconAndCloses) {
    Window w;
    AddTrayIcon(&w.window);
    HandleWindowMessage(&w.window, kCmdExit, 0);
    EXPECT_EQ(w.window.controller.state.load(), 1);
    EXPECT_EQ(w.shell.Deletes(), 1);
    EXPECT_FALSE(w.window.closeRequested);  // the close is a posted request
    w.PumpAll();
    EXPECT_TRUE(w.window.closeRequested);
    // Relies on the close request handled just before; without it this call would keep waiting and
    // the test would hang.
    RunUntilClosed(&w.window);  // returns at once
}

// At file scope so that the hooks below, lambdas without captures, can reach it.
std::vector<std::string> gEvents;

TEST(Commands, RestartStartsNewInstanceThenEndsWithStatusOne) {
    gEvents.clear();
    gWatchdogHooks.spawnSelf = [] {
        gEvents.push_back("spawn");
        return 0;
    };
    // Records the status and returns, where a real end of the process would take the test program
    // along. The handler thus runs on, and the checks below can look at the window afterwards.
    gWatchdogHooks.endProcess = [](int status) {
        gEvents.push_back("end " + std::to_string(status));
    };
    {
        Window w;
        AddTrayIcon(&w.window);
        w.shell.PostMessage(kCmdRestart);
        w.PumpAll();
        EXPECT_EQ(w.window.controller.state.load(), 1);
        EXPECT_EQ(w.shell.Deletes(), 1);
        EXPECT_TRUE(w.window.closeRequested);  // the application-exit command
    }
    // Comes after the block, so the window's destructor still runs with the recording hooks, and
    // later tests find the defaults. The order in gEvents matters: the new instance starts before
    // the old one ends.
    gWatchdogHooks = WatchdogHooks{};
    EXPECT_EQ(gEvents, (std::vector<std::string>{"spawn", "end 1"}));
}

TEST(Commands, AboutFromSystemMenuOnly) {
    Window w;
    (void)OnInitDialog(&w.window, nullptr);
    // Windows keeps the low four bits of a system command for itself, so they are masked off
    // before comparing: 16 | 3 is 19, which counts as 16. These two open About; close (0xF060),
    // minimize (0xF020) and 32 don't.
    const long kSys[] = {16, 16 | 3, 0xF060, 0xF020, 32};
    for (long cmd : kSys)
        HandleWindowMessage(&w.window, kMsgSysCommand, cmd);
    EXPECT_EQ(w.shell.abouts, 2);
}

TEST(Commands, HelpOpensPageInCurrentDirectory) {
    Window w;
    HandleWindowMessage(&w.window, kCmdOpenHelp, 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(w.shell.helps.size(), 1u);
    // The path is built from the directory the process runs in, so the test asks for it too
    // instead of expecting a fixed one.
    EXPECT_EQ(w.shell.helps[0], std::string(cwd) + "/skin/kelmor.html");
}

// This and the next two carry values in and out of the start callback, which captures nothing.
FakeShell* gStartShell = nullptr;
ProxyController* gStartController = nullptr;
size_t gAddedBeforeStart = 0;

TEST(InitDialog, AddsIconThenStartsProxy) {
    Window w;
    gStartShell = &w.shell;
    int rc = OnInitDialog(&w.window, [](ProxyController* c, Shell* s) {
        gStartController = c;
        // Taken inside the callback, as the count after OnInitDialog returns would not show which
        // came first, the icon or the proxy.
        gAddedBeforeStart = gStartShell->added.size();
        EXPECT_EQ(s, gStartShell);
        c->state.store(1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gStartController, &w.window.controller);
    EXPECT_EQ(gAddedBeforeStart, 1u);
    EXPECT_EQ(w.window.windowIcon, kIconMain);
    // The Window destructor calls this a second time, so tearing down must bear being repeated.
    // The delete count is therefore checked as at least one.
    DestroyMainWindow(&w.window);
    EXPECT_GE(w.shell.Deletes(), 1);
}

}  // namespace
