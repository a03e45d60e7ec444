// The main window's logic; see main_window.h.
#include "shell/main_window.h"

#include <chrono>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "shell/sjis_text.h"
#include "shell/watchdog.h"

// The window that a restart's application-exit command goes to. Only the main
// thread sets and reads it.
static MainWindow* gCurrentWindow = nullptr;

static constexpr std::string_view kShAppTitle = "Kelmor";

static void WaitMs(int ms) { SleepMs(ms); }

// Has to run before the other functions here, which use window->shell unchecked.
void InitMainWindow(MainWindow* window, Shell* shell) {
    window->shell = shell;
    // OnStopProxy switches state between 0 and 2; exit and restart set it to 1, which that switch
    // leaves alone.
    window->controller.state.store(0);
    window->controller.datMode.store(1);
    window->tray = TrayIconRecord{};
    window->windowIcon = kIconMain;
    window->aboutItem = false;
    window->closeRequested = false;
    window->destroyed = false;
    gCurrentWindow = window;
}

// The icon is set up before the proxy starts. The result is startProxy's own, or 0 without one.
int OnInitDialog(MainWindow* window, StartProxyFn startProxy) {
    window->aboutItem = !kShAboutMenuItem.empty();
    window->windowIcon = kIconMain;
    AddTrayIcon(window);
    if (startProxy == nullptr)
        return 0;
    return startProxy(&window->controller, window->shell);
}

// The record stays in window->tray, so kMsgTaskbarCreated can add the same icon again.
void AddTrayIcon(MainWindow* window) {
    window->tray.callbackMessage = kMsgTrayCallback;
    window->tray.icon = kIconMain;
    window->tray.tip = std::string(kShTrayTip);
    int rc = window->shell->AddTrayIcon(window->tray);
    if (rc == kTrayAdded)
        return;
    // A timeout skips the message and the close request and goes straight to the modify attempt
    // below.
    if (rc != kTrayTimedOut) {
        window->shell->ShowMessage(kShTrayAddFailed, kShAppTitle);
        // The close request is handled once the accept loop pumps it; the
        // proxy then goes on without an icon, as the close cannot stop it.
        window->shell->PostMessage(kMsgClose);
    }
    if (window->shell->ModifyTrayIcon(window->tray) != 0)
        WaitMs(1000);
}

// Values other than those tested keep the defaults: state 1 leaves Stop proxy as the menu is
// drawn. MenuMarksFor(0, 1) clears Stop proxy and checks the dat item.
TrayMenuMarks MenuMarksFor(int state, int datMode) {
    TrayMenuMarks marks;  // as the menu is drawn: Stop proxy checked, dat not
    if (datMode == 1)
        marks.loadFromDat = true;
    else if (datMode == 0)
        marks.loadFromDat = false;
    if (state == 2)
        marks.stopProxy = true;
    else if (state == 0)
        marks.stopProxy = false;
    return marks;
}

static void OnTrayCallback(MainWindow* window, long mouseEvent) {
    if (mouseEvent != kMouseRightDown)
        return;
    window->shell->ShowTrayMenu(
        MenuMarksFor(window->controller.state.load(), window->controller.datMode.load()));
}

static void OnBlink(MainWindow* window, int icon) {
    window->windowIcon = icon;
    // Stored in the record too, so an icon added again later shows the current blink phase.
    window->tray.icon = icon;
    (void)window->shell->ModifyTrayIcon(window->tray);
}

std::string HelpPagePath() {
    char cwd[4096];
    // getcwd fails when the path does not fit the buffer or the directory is gone; the relative
    // path is then used.
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return "skin/kelmor.html";
    return std::string(cwd) + "/skin/kelmor.html";
}

void OnOpenHelp(MainWindow* window) { window->shell->OpenHelp(HelpPagePath()); }

// A toggle: 0 becomes 2 and 2 becomes 0. State 1 matches neither branch, so this command cannot
// undo an exit.
void OnStopProxy(MainWindow* window) {
    int state = window->controller.state.load();
    if (state == 0)
        window->controller.state.store(2);
    else if (state == 2)
        window->controller.state.store(0);
    // Blocks the calling thread, so no further message is handled during this second.
    WaitMs(1000);
}

void OnLoadFromDat(MainWindow* window) {
    int mode = window->controller.datMode.load();
    if (mode == 0)
        window->controller.datMode.store(1);
    else if (mode == 1)
        window->controller.datMode.store(0);
}

// Posts no kMsgClose, unlike OnExit, as EndProcess is the last step.
void OnRestart(MainWindow* window) {
    RestartSelf();
    window->controller.state.store(1);
    window->shell->DeleteTrayIcon();
    EndProcess(1);
}

void OnExit(MainWindow* window) {
    window->controller.state.store(1);
    window->shell->DeleteTrayIcon();
    WaitMs(1000);
    // Only posted: closeRequested is set when the message is pumped, after those already queued.
    window->shell->PostMessage(kMsgClose);
}

// Calls the handler directly instead of posting, so closeRequested is set on return. Without a
// current window it does nothing.
void SendAppExitToMainWindow() {
    if (gCurrentWindow != nullptr)
        HandleWindowMessage(gCurrentWindow, kCmdAppExit, 0);
}

void HandleWindowMessage(MainWindow* window, int message, long param) {
    switch (message) {
    case kMsgTrayCallback:
        OnTrayCallback(window, param);
        break;
    case kMsgBlinkOn:
        OnBlink(window, kIconBlinkOn);
        break;
    case kMsgBlinkOff:
        OnBlink(window, kIconBlinkOff);
        break;
    case kMsgTaskbarCreated:
        (void)window->shell->AddTrayIcon(window->tray);
        break;
    case kCmdOpenHelp:
        OnOpenHelp(window);
        break;
    case kCmdStopProxy:
        OnStopProxy(window);
        break;
    case kCmdLoadFromDat:
        OnLoadFromDat(window);
        break;
    case kCmdRestart:
        OnRestart(window);
        break;
    case kCmdExit:
        OnExit(window);
        break;
    // Same steps as OnExit but without the one-second wait.
    case kCmdExitNow:
        window->controller.state.store(1);
        window->shell->DeleteTrayIcon();
        window->shell->PostMessage(kMsgClose);
        break;
    case kCmdAppExit:
    case kMsgClose:
        window->closeRequested = true;
        break;
    case kMsgSysCommand:
        // The low four bits of a system command are the system's own.
        if ((param & ~0xFL) == kCmdAbout && window->aboutItem)
            window->shell->ShowAbout();
        break;
    default:
        break;
    }
}

void DestroyMainWindow(MainWindow* window) {
    window->shell->DeleteTrayIcon();
    window->destroyed = true;
    // Another window may have been initialised since; its registration must stay.
    if (gCurrentWindow == window)
        gCurrentWindow = nullptr;
}

// The flag is tested between messages, so those queued behind the close are not handled here.
void RunUntilClosed(MainWindow* window) {
    while (!window->closeRequested) {
        if (window->shell->PumpOneMessage() == 1)
            continue;
        int fd = window->shell->WakeFd();
        struct pollfd p = {fd, POLLIN, 0};
        // Without a descriptor this is a plain 10 ms sleep; with one, a wake-up ends the wait
        // early and 1000 ms is the limit. The result is not needed, as the queue is tried again in
        // either case.
        poll(&p, fd == -1 ? 0 : 1, fd == -1 ? 10 : 1000);
    }
}
