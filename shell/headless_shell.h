// The headless front end: no icon and no dialogs. Signals stand for the menu
// commands, message boxes go to stderr.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "shell/main_window.h"
#include "shell/shell.h"

class HeadlessShell : public Shell {
  public:
    HeadlessShell();
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    // The window that PumpOneMessage dispatches to; nullptr drops messages.
    void SetWindow(MainWindow* window) { window_ = window; }
    // Turns SIGINT/SIGTERM into Exit, SIGHUP into Restart, SIGUSR1 into Stop
    // proxy, SIGUSR2 into Load from dat file, and ignores SIGPIPE. One shell at
    // a time may own the signals.
    void InstallSignalHandlers();

    void PostMessage(int message) override { PostMessageParam(message, 0); }
    int PumpOneMessage() override;
    int WakeFd() const override { return wakeRead_; }
    void PostMessageParam(int message, long param) override;
    int AddTrayIcon(const TrayIconRecord&) override { return kTrayAdded; }
    int ModifyTrayIcon(const TrayIconRecord&) override { return 0; }
    void DeleteTrayIcon() override {}
    void ShowTrayMenu(const TrayMenuMarks&) override {}
    void ShowMessage(std::string_view text, std::string_view caption) override;
    void OpenHelp(const std::string& path) override;
    void ShowAbout() override;

  private:
    void DrainWakeUps();

    MainWindow* window_ = nullptr;
    std::mutex lock_;
    std::deque<std::pair<int, long>> queue_;
    // One pipe for both: a posted message writes 0, the signal handler the
    // signal's number. Readable while a message or a signal waits.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};
