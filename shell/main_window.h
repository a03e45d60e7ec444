// The main window's logic: it owns the ProxyController, keeps the tray icon,
// builds the menu marks, alternates the icon on the blink messages and runs the
// menu commands. Front ends dispatch every message here on the main thread.
#pragma once

#include "proxy/proxy_controller.h"
#include "shell/shell.h"

using StartProxyFn = int (*)(ProxyController* controller, Shell* shell);

struct MainWindow {
    Shell* shell = nullptr;
    ProxyController controller;  // state 0, datMode 1 at start
    TrayIconRecord tray;         // the registration record
    int windowIcon = kIconMain;  // what the (hidden) window would draw
    bool aboutItem = false;      // the system menu carries the About item
    bool closeRequested = false;
    bool destroyed = false;
};

// Prepares a fresh window bound to `shell`; it becomes the one that a restart
// asks to close. Does not touch the tray yet.
void InitMainWindow(MainWindow* window, Shell* shell);
// The window's initialisation: system-menu item, window icon, tray icon, then
// `startProxy`, which returns once state became 1. Returns what it returned.
int OnInitDialog(MainWindow* window, StartProxyFn startProxy);
// Registers the tray icon (icon 128 and the tip). A failed registration shows
// a message box (not for a time-out) and requests a close; either failure
// tries one modify and waits a second when that fails too.
void AddTrayIcon(MainWindow* window);
// Handles one message taken from the queue; `param` is the message's parameter
// (the mouse event for kMsgTrayCallback).
void HandleWindowMessage(MainWindow* window, int message, long param);
// The marks of the tray menu for the controller as it stands.
[[nodiscard]] TrayMenuMarks MenuMarksFor(int state, int datMode);
// Destroys the window: deletes the tray icon (again, if already deleted).
void DestroyMainWindow(MainWindow* window);
// The application-exit command sent by a restart to the current main window;
// it asks the window to close. Does nothing when there is no window.
void SendAppExitToMainWindow();

// Command handlers, also reachable through HandleWindowMessage.
void OnOpenHelp(MainWindow* window);
void OnStopProxy(MainWindow* window);
void OnLoadFromDat(MainWindow* window);
void OnRestart(MainWindow* window);
void OnExit(MainWindow* window);

// Where the help page lives: the current directory's skin/kelmor.html.
[[nodiscard]] std::string HelpPagePath();

// The window's own message loop after the proxy stopped: pumps until a close
// request arrives. The proxy's accept loop pumps while it runs.
void RunUntilClosed(MainWindow* window);
