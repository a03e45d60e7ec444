// The desktop front end on GTK 3: the notification-area icon with its blink,
// the pop-up menu with check marks, message boxes, the help page and the
// About box. Everything runs on the main thread; the accept loop pumps GTK's
// events together with our own messages.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "shell/main_window.h"
#include "shell/shell.h"

class GtkShell : public Shell {
  public:
    GtkShell();
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void SetWindow(MainWindow* window) { window_ = window; }
    // The same signals as the headless program: SIGINT/SIGTERM Exit, SIGHUP
    // Restart, SIGUSR1 Stop proxy, SIGUSR2 Load from dat file.
    void InstallSignalHandlers();

    void PostMessage(int message) override { PostMessageParam(message, 0); }
    // Runs GTK's waiting events (which may post messages), then takes at most
    // one of our messages.
    int PumpOneMessage() override;
    // GTK's events arrive on sockets of its own: the loop has to look often.
    int WakeFd() const override { return -1; }
    void PostMessageParam(int message, long param) override;
    int AddTrayIcon(const TrayIconRecord& record) override;
    int ModifyTrayIcon(const TrayIconRecord& record) override;
    void DeleteTrayIcon() override;
    void ShowTrayMenu(const TrayMenuMarks& marks) override;
    void ShowMessage(std::string_view text, std::string_view caption) override;
    void OpenHelp(const std::string& path) override;
    void ShowAbout() override;

    // Used by the GTK callbacks.
    void OnMenuItem(int command);
    void OnEmbeddedChanged();
    void OnPopup(guint button, guint32 time);
    void OnIndicatorConnected();
    void OnIndicatorLost();

  private:
    void BuildMenu();
    void SetMarks(const TrayMenuMarks& marks);
    void SyncIndicatorMarks();
    void DeleteStatusIcon();
    GdkPixbuf* Icon(int number);

    MainWindow* window_ = nullptr;
    std::mutex lock_;
    std::deque<std::pair<int, long>> queue_;

    GtkWidget* menu_ = nullptr;
    GtkWidget* stopItem_ = nullptr;
    GtkWidget* datItem_ = nullptr;
    bool settingMarks_ = false;
    guint popupButton_ = 3;
    guint32 popupTime_ = 0;

    GtkStatusIcon* statusIcon_ = nullptr;
    bool wasEmbedded_ = false;
    void* indicator_ = nullptr;  // the AppIndicator, when the desktop has a watcher
    bool indicatorConnected_ = false;
    bool indicatorLost_ = false;  // the watcher went away: our XEmbed icon stands in
    std::string iconDir_;         // icon files for the AppIndicator
    GdkPixbuf* icons_[3] = {nullptr, nullptr, nullptr};
    GtkWidget* about_ = nullptr;
};

// Shift_JIS to UTF-8 for the toolkit; undecodable bytes become U+FFFD.
[[nodiscard]] std::string SjisToUtf8(std::string_view sjis);
// A modal message box for the engine's fatal start-up and folder messages.
void GtkMessageBoxPresenter(std::string_view text, std::string_view caption);
