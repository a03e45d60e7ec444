// The desktop front end on GTK 3; see gtk_shell.h.
#include "gtk_shell.h"

#include <glib-unix.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kelmor_version.h"
#include "shell/sjis_text.h"
#include "tray_icons.h"

#ifdef KELMOR_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

// GTK's own events handled per pass at most, so a flood of them cannot keep
// the accept loop from its socket.
static constexpr int kMaxGtkEventsPerPass = 64;

// CP932 is tried first, then SHIFT_JIS for a converter that lacks the first name or rejects the
// bytes. GLib returns null on bytes it cannot decode, so the third step keeps the valid UTF-8
// parts, such as ASCII, and replaces the rest.
std::string SjisToUtf8(std::string_view sjis) {
    gsize written = 0;
    gchar* out = g_convert_with_fallback(sjis.data(), gssize(sjis.size()), "UTF-8", "CP932",
                                         "\xEF\xBF\xBD", nullptr, &written, nullptr);
    if (out == nullptr)
        out = g_convert_with_fallback(sjis.data(), gssize(sjis.size()), "UTF-8", "SHIFT_JIS",
                                      "\xEF\xBF\xBD", nullptr, &written, nullptr);
    if (out == nullptr) {
        gchar* valid = g_utf8_make_valid(sjis.data(), gssize(sjis.size()));
        std::string s = valid;
        g_free(valid);
        return s;
    }
    // The length comes from the converter rather than from a terminator, so a zero byte inside the
    // text would not cut it short.
    std::string s(out, written);
    g_free(out);
    return s;
}

// "(&A)" is the Windows way to mark a menu mnemonic; GTK writes "_A".
static std::string Mnemonic(std::string_view sjis) {
    std::string text = SjisToUtf8(sjis);
    // The swap runs on the UTF-8 text, where a byte equal to '&' is always that character and
    // never part of a longer one. "(&A)" becomes "(_A)".
    for (char& c : text)
        if (c == '&')
            c = '_';
    return text;
}

// Set during static initialisation, which runs on the thread that starts the program.
// GtkMessageBoxPresenter compares against it to tell a worker from the main thread.
static std::thread::id gMainThread = std::this_thread::get_id();

// Blocks until the box is answered or closed. gtk_dialog_run spins GTK's loop meanwhile, so
// callbacks may still post to the shell's queue, but nothing here takes messages out of it until
// the box is gone.
static void RunMessageDialog(const std::string& body, const std::string& title) {
    // The text goes in through "%s", so a percent sign in a path or message is not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

namespace {
// A message box asked for by a worker, shown by the main thread.
struct DialogRequest {
    // Filled in before the request is handed over and only read afterwards, so these two need no
    // lock.
    std::string body, title;
    std::mutex lock;
    std::condition_variable doneCv;
    // Guarded by `lock`. The flag, not the notification, is what the worker waits for, since a
    // wake-up may be spurious or come before the wait begins.
    bool done = false;
};
}  // namespace

// Runs once per request; G_SOURCE_REMOVE drops the source afterwards.
static gboolean RunRequestedDialog(gpointer data) {
    auto* req = static_cast<DialogRequest*>(data);
    RunMessageDialog(req->body, req->title);
    // The request lives on the waiting worker's stack. Notifying with the lock still held keeps
    // the worker from returning and destroying the condition variable while it is in use.
    std::lock_guard<std::mutex> guard(req->lock);
    req->done = true;
    req->doneCv.notify_all();
    return G_SOURCE_REMOVE;
}

void GtkMessageBoxPresenter(std::string_view text, std::string_view caption) {
    std::string body = SjisToUtf8(text);
    std::string title = SjisToUtf8(caption);
    // The text also goes to stderr, before the box blocks, so it can be read in a terminal while
    // the box is still open.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
    // The main thread shows the box itself: waiting below for a request it would have to run would
    // never end.
    if (std::this_thread::get_id() == gMainThread) {
        RunMessageDialog(body, title);
        return;
    }
    // GTK belongs to the main thread: a worker (a folder it cannot make, for
    // one) hands the box over and waits for its OK, as the box is modal.
    DialogRequest req;
    req.body = body;
    req.title = title;
    g_main_context_invoke(nullptr, RunRequestedDialog, &req);
    std::unique_lock<std::mutex> guard(req.lock);
    // Returns at once if the box was already answered before this thread got here; the predicate
    // is checked before the first sleep.
    req.doneCv.wait(guard, [&] { return req.done; });
}

// Decodes an embedded PNG. The caller owns the returned reference; null means that the loader
// could not be made or the data did not decode.
static GdkPixbuf* LoadPng(const unsigned char* data, size_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    // Closing the loader finishes the decoding and reports truncated data, so the pixbuf is
    // fetched only after both calls succeed.
    if (gdk_pixbuf_loader_write(loader, data, size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf and gives it up on its own unref below, hence the extra
        // reference.
        if (pixbuf != nullptr)
            g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Loads each icon on first use and keeps it until the destructor. The result is borrowed: callers
// must not unref it. After a failed load the slot stays null and the next call tries again.
GdkPixbuf* GtkShell::Icon(int number) {
    // 130 maps to slot 1 and 132 to slot 2; 128 and any other number fall back to slot 0, the main
    // icon.
    int i = number == kIconBlinkOn ? 1 : number == kIconBlinkOff ? 2 : 0;
    if (icons_[i] == nullptr) {
        if (i == 0)
            icons_[i] = LoadPng(kIconPng128, kIconPng128Size);
        else if (i == 1)
            icons_[i] = LoadPng(kIconPng130, kIconPng130Size);
        else
            icons_[i] = LoadPng(kIconPng132, kIconPng132Size);
    }
    return icons_[i];
}

// A desktop that shows AppIndicators runs a StatusNotifierWatcher on the
// session bus. Without a session bus we do not start one.
static bool HaveIndicatorHost() {
#ifdef KELMOR_HAVE_APPINDICATOR
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
        return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return false;
    // Asks the bus whether someone owns the watcher's name. The call blocks for up to 1000 ms; an
    // error or a time-out leaves no reply and counts as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has == TRUE;
#else
    return false;
#endif
}

// What one menu item needs to report its choice. Each is allocated in BuildMenu and belongs to the
// signal connection, which frees it through FreeEntry when the item goes away.
struct MenuEntry {
    GtkShell* shell;
    int command;
};

static void OnItemActivate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    entry->shell->OnMenuItem(entry->command);
}

static void FreeEntry(gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }

GtkShell::GtkShell() { BuildMenu(); }

GtkShell::~GtkShell() {
    // The tray goes first, since removing it also pops down the menu that is destroyed next. The
    // pixbufs go last because the icons were showing them.
    DeleteTrayIcon();
    if (menu_ != nullptr)
        gtk_widget_destroy(menu_);
    for (GdkPixbuf*& p : icons_)
        if (p != nullptr)
            g_object_unref(p);
}

// Builds the one menu that both kinds of tray icon use. The constructor runs this, so the menu
// exists before any AddTrayIcon call.
void GtkShell::BuildMenu() {
    menu_ = gtk_menu_new();
    // A new widget has a floating reference; sinking it gives the shell a reference of its own, so
    // the menu does not depend on the indicator it is later attached to.
    g_object_ref_sink(menu_);
    auto add = [&](GtkWidget* item, int command) {
        // Command 0 stands for a separator, which gets no handler.
        if (command != 0)
            g_signal_connect_data(item, "activate", G_CALLBACK(OnItemActivate),
                                  new MenuEntry{this, command}, FreeEntry, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        gtk_widget_show(item);
        return item;
    };
    add(gtk_menu_item_new_with_label(SjisToUtf8(kShMenuHelp).c_str()), kCmdOpenHelp);
    add(gtk_separator_menu_item_new(), 0);
    stopItem_ = add(gtk_check_menu_item_new_with_label(SjisToUtf8(kShMenuStopProxy).c_str()),
                    kCmdStopProxy);
    datItem_ = add(gtk_check_menu_item_new_with_label(SjisToUtf8(kShMenuLoadFromDat).c_str()),
                   kCmdLoadFromDat);
    add(gtk_menu_item_new_with_label(SjisToUtf8(kShMenuRestart).c_str()), kCmdRestart);
    add(gtk_separator_menu_item_new(), 0);
    add(gtk_menu_item_new_with_label(SjisToUtf8(kShMenuExit).c_str()), kCmdExit);
    // The hidden main window's system menu has no place on this desktop; its
    // About item goes below the tray menu, after a separator, as it would there.
    add(gtk_separator_menu_item_new(), 0);
    // The minus sign keeps About apart from the posted commands: its number 16 equals kMsgClose
    // (0x0010), so posting it as a message would ask the window to close. OnMenuItem turns -16
    // into kMsgSysCommand with parameter 16.
    add(gtk_menu_item_new_with_mnemonic(Mnemonic(kShAboutMenuItem).c_str()), -kCmdAbout);
    // State 0 and datMode 1 are the controller's starting values, so the marks are right before a
    // window is attached.
    SetMarks(MenuMarksFor(0, 1));
}

void GtkShell::SetMarks(const TrayMenuMarks& marks) {
    // Setting a check item's state activates it; that is not the user's choice.
    settingMarks_ = true;
    // GTK emits "activate" inside this call when the value changes, so the flag is still set when
    // OnMenuItem sees it. Without the flag each refresh of the marks would queue a command.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(stopItem_), marks.stopProxy);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(datItem_), marks.loadFromDat);
    settingMarks_ = false;
}

// Only queues the choice; the command itself runs from a later PumpOneMessage, outside GTK's
// signal handling.
void GtkShell::OnMenuItem(int command) {
    if (settingMarks_)
        return;
    if (command == -kCmdAbout)
        PostMessageParam(kMsgSysCommand, kCmdAbout);
    else
        PostMessage(command);
}

static void OnStatusPopup(GtkStatusIcon*, guint button, guint32 time, gpointer data) {
    static_cast<GtkShell*>(data)->OnPopup(button, time);
}

static gboolean OnStatusButton(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    // Windows' mouse messages, for the tray callback: only the right button
    // going down opens the menu, and that comes through "popup-menu".
    long ev = 0;
    // GDK reports a double click as press, release, press, double press, release, so the window
    // gets 0x201, 0x202, 0x201, 0x203, 0x202.
    if (event->type == GDK_BUTTON_PRESS && event->button == 1)
        ev = 0x201;
    else if (event->type == GDK_2BUTTON_PRESS && event->button == 1)
        ev = 0x203;
    else if (event->type == GDK_BUTTON_RELEASE && event->button == 1)
        ev = 0x202;
    if (ev != 0)
        static_cast<GtkShell*>(data)->PostMessageParam(kMsgTrayCallback, ev);
    // FALSE lets GTK go on with the event, which is how a right click still becomes "popup-menu".
    return FALSE;
}

static void OnStatusEmbedded(GObject*, GParamSpec*, gpointer data) {
    static_cast<GtkShell*>(data)->OnEmbeddedChanged();
}

void GtkShell::OnPopup(guint button, guint32 time) {
    // The menu opens only after the message has passed through the queue, when GTK's event is
    // gone. Button and time are kept for ShowTrayMenu, which has to hand them to GTK.
    popupButton_ = button;
    popupTime_ = time;
    PostMessageParam(kMsgTrayCallback, kMouseRightDown);
}

// The first embedding only sets the flag. When the panel goes, the flag stays set, so the next
// embedding is seen as a return and posts kMsgTaskbarCreated.
void GtkShell::OnEmbeddedChanged() {
    bool embedded = statusIcon_ != nullptr && gtk_status_icon_is_embedded(statusIcon_);
    // A panel that comes back embeds the icon again: the tray host was re-created.
    if (embedded && wasEmbedded_)
        PostMessage(kMsgTaskbarCreated);
    if (embedded)
        wasEmbedded_ = true;
}

void GtkShell::InstallSignalHandlers() {
    // With SIGPIPE ignored, writing to a connection the peer has closed returns an error instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // GLib calls this from the main loop, not in signal context, so taking the queue's mutex is
    // allowed. It also means a signal takes effect only once GTK's events are pumped.
    auto post = [](gpointer data) -> gboolean {
        auto* p = static_cast<std::pair<GtkShell*, int>*>(data);
        p->first->PostMessage(p->second);
        // Keeps the source installed, so the same signal works more than once.
        return G_SOURCE_CONTINUE;
    };
    // Static because GLib keeps these addresses for as long as the handlers are installed. The
    // pairs point at this shell, which must therefore outlive the pumping of events.
    static std::pair<GtkShell*, int> exitCmd, restartCmd, stopCmd, datCmd;
    exitCmd = {this, kCmdExitNow};
    restartCmd = {this, kCmdRestart};
    stopCmd = {this, kCmdStopProxy};
    datCmd = {this, kCmdLoadFromDat};
    g_unix_signal_add(SIGINT, post, &exitCmd);
    g_unix_signal_add(SIGTERM, post, &exitCmd);
    g_unix_signal_add(SIGHUP, post, &restartCmd);
    g_unix_signal_add(SIGUSR1, post, &stopCmd);
    g_unix_signal_add(SIGUSR2, post, &datCmd);
}

// May be called from any thread. It wakes nobody: WakeFd is -1 here, so the message waits until
// the main thread next pumps.
void GtkShell::PostMessageParam(int message, long param) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.emplace_back(message, param);
}

int GtkShell::PumpOneMessage() {
    // FALSE makes each round non-blocking; the loop ends as soon as nothing is pending, or after
    // 64 rounds.
    for (int i = 0; i < kMaxGtkEventsPerPass && g_main_context_iteration(nullptr, FALSE); i++) {
    }
    std::pair<int, long> msg;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The result counts only our own messages: 0 is returned even if GTK events were handled
        // above.
        if (queue_.empty())
            return 0;
        // The message is copied out and the lock released before it is handled. Handlers may post
        // again, and the mutex is not recursive, so holding it would deadlock.
        msg = queue_.front();
        queue_.pop_front();
    }
    // Until SetWindow has been called, messages are taken and dropped, yet still reported as
    // handled.
    if (window_ != nullptr) {
        HandleWindowMessage(window_, msg.first, msg.second);
        // Any message may have changed state or datMode, so the marks are refreshed after each
        // one.
        SyncIndicatorMarks();
    }
    return 1;
}

// The AppIndicator's menu is shown by the panel, never by us, so its marks are
// kept as the next pop-up would set them.
void GtkShell::SyncIndicatorMarks() {
    if (indicator_ != nullptr && window_ != nullptr)
        SetMarks(
            MenuMarksFor(window_->controller.state.load(), window_->controller.datMode.load()));
}

#ifdef KELMOR_HAVE_APPINDICATOR
// The indicator finds its icons by file name in a directory, so the embedded PNGs are written to
// the user's runtime directory. On any failure AddTrayIcon makes no indicator and uses the status
// icon.
static std::string WriteIndicatorIcons() {
    std::string dir = std::string(g_get_user_runtime_dir()) + "/kelmor-tray";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return "";
    struct File {
        const char* name;
        const unsigned char* data;
        size_t size;
    };
    const File files[] = {{"kelmor_128.png", kIconPng128, kIconPng128Size},
                          {"kelmor_130.png", kIconPng130, kIconPng130Size},
                          {"kelmor_132.png", kIconPng132, kIconPng132Size}};
    for (const File& f : files) {
        std::string path = dir + "/" + f.name;
        if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(f.data),
                                 gssize(f.size), nullptr))
            return "";
    }
    return dir;
}
#endif

#ifdef KELMOR_HAVE_APPINDICATOR
// Only a gained connection is passed on here; a lost one reaches the shell through
// IndicatorFallback.
static void OnIndicatorConnection(AppIndicator*, gboolean connected, gpointer data) {
    if (connected)
        static_cast<GtkShell*>(data)->OnIndicatorConnected();
}

// The fallback hook has no user-data argument, so the shell it reports to is kept here;
// AddTrayIcon sets it.
static GtkShell* gIndicatorShell = nullptr;

// The library's own stand-in icon for a lost watcher can crash when the
// watcher comes back while it is being made; we make ours instead, the one
// the XEmbed tray gets anyway. The library then has no icon to take back.
static GtkStatusIcon* IndicatorFallback(AppIndicator*) {
    if (gIndicatorShell != nullptr)
        gIndicatorShell->OnIndicatorLost();
    return nullptr;
}

// Nothing to take back, as the fallback made no icon for the library. DeleteStatusIcon removes
// ours when AddTrayIcon runs again.
static void IndicatorUnfallback(AppIndicator*, GtkStatusIcon*) {}
#endif

void GtkShell::OnIndicatorConnected() {
    // The panel's watcher came back: the indicator registered itself again,
    // and the window adds its icon anew as on any tray host's return.
    if (indicatorConnected_) {
        indicatorLost_ = false;
        PostMessage(kMsgTaskbarCreated);
    }
    indicatorConnected_ = true;
}

void GtkShell::OnIndicatorLost() {
    // With this flag set, the next AddTrayIcon does not stop at the indicator but goes on to
    // create the status icon beside it.
    indicatorLost_ = true;
    PostMessage(kMsgTaskbarCreated);
}

// Can be called again at any time: it reuses the icon that exists and only refreshes it. The
// indicator is preferred; the status icon serves when there is no indicator or its watcher is
// lost.
int GtkShell::AddTrayIcon(const TrayIconRecord& record) {
#ifdef KELMOR_HAVE_APPINDICATOR
    // The bus is asked only when there is no icon of either kind, so a status icon once made is
    // kept until it is deleted.
    if (indicator_ == nullptr && statusIcon_ == nullptr && HaveIndicatorHost()) {
        iconDir_ = WriteIndicatorIcons();
        if (!iconDir_.empty()) {
            AppIndicator* ind = app_indicator_new_with_path(
                "kelmor-tray", "kelmor_128", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                iconDir_.c_str());
            AppIndicatorClass* klass = APP_INDICATOR_GET_CLASS(ind);
            // These hooks are set on the class, not the instance, and are in place before the main
            // loop can report a lost watcher.
            klass->fallback = IndicatorFallback;
            klass->unfallback = IndicatorUnfallback;
            gIndicatorShell = this;
            // The panel displays this very menu, which is why SyncIndicatorMarks has to keep its
            // marks current.
            app_indicator_set_menu(ind, GTK_MENU(menu_));
            g_signal_connect(ind, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                             G_CALLBACK(OnIndicatorConnection), this);
            indicator_ = ind;
        }
    }
    if (indicator_ != nullptr) {
        auto* ind = static_cast<AppIndicator*>(indicator_);
        app_indicator_set_title(ind, SjisToUtf8(record.tip).c_str());
        app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
        (void)ModifyTrayIcon(record);
        SyncIndicatorMarks();
        if (!indicatorLost_) {
            DeleteStatusIcon();  // the watcher is back: no second icon
            return kTrayAdded;
        }
    }
#endif
    if (statusIcon_ == nullptr) {
        statusIcon_ = gtk_status_icon_new();
        // Connected once, when the icon is made; later calls reuse the icon and must not connect
        // again, or each click would be reported twice.
        g_signal_connect(statusIcon_, "popup-menu", G_CALLBACK(OnStatusPopup), this);
        g_signal_connect(statusIcon_, "button-press-event", G_CALLBACK(OnStatusButton), this);
        g_signal_connect(statusIcon_, "button-release-event", G_CALLBACK(OnStatusButton), this);
        g_signal_connect(statusIcon_, "notify::embedded", G_CALLBACK(OnStatusEmbedded), this);
        gtk_status_icon_set_name(statusIcon_, "kelmor-tray");
        gtk_status_icon_set_title(statusIcon_, "Kelmor");
    }
    gtk_status_icon_set_from_pixbuf(statusIcon_, Icon(record.icon));
    gtk_status_icon_set_tooltip_text(statusIcon_, SjisToUtf8(record.tip).c_str());
    gtk_status_icon_set_visible(statusIcon_, TRUE);
    // The panel answers asynchronously; give it a moment, as the Windows tray
    // call does, and report a time-out when it did not take the icon.
    gint64 end = g_get_monotonic_time() + 1000 * 1000;
    // The embedding arrives as an event, so events must be pumped while waiting. With none pending
    // it sleeps 10 ms, which makes about a hundred looks at most.
    while (!gtk_status_icon_is_embedded(statusIcon_) && g_get_monotonic_time() < end) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(10 * 1000);
    }
    if (gtk_status_icon_is_embedded(statusIcon_))
        wasEmbedded_ = true;
    // After a time-out the icon is left in place and visible, so a slow panel can still embed it
    // later.
    return gtk_status_icon_is_embedded(statusIcon_) ? kTrayAdded : kTrayTimedOut;
}

int GtkShell::ModifyTrayIcon(const TrayIconRecord& record) {
#ifdef KELMOR_HAVE_APPINDICATOR
    if (indicator_ != nullptr) {
        // These names match the files from WriteIndicatorIcons without their ".png"; numbers other
        // than 130 and 132 show the main icon, as in Icon.
        const char* name = record.icon == kIconBlinkOn    ? "kelmor_130"
                           : record.icon == kIconBlinkOff ? "kelmor_132"
                                                          : "kelmor_128";
        app_indicator_set_icon_full(static_cast<AppIndicator*>(indicator_), name,
                                    SjisToUtf8(record.tip).c_str());
        if (statusIcon_ == nullptr)
            return 0;
    }
#endif
    if (statusIcon_ == nullptr)
        return -1;
    gtk_status_icon_set_from_pixbuf(statusIcon_, Icon(record.icon));
    gtk_status_icon_set_tooltip_text(statusIcon_, SjisToUtf8(record.tip).c_str());
    return 0;
}

// Removes both kinds of icon. Each step checks for null, so a second call finds nothing left to
// remove.
void GtkShell::DeleteTrayIcon() {
#ifdef KELMOR_HAVE_APPINDICATOR
    if (indicator_ != nullptr) {
        // Passive hides the indicator before our reference to it is dropped.
        app_indicator_set_status(static_cast<AppIndicator*>(indicator_),
                                 APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }
#endif
    if (menu_ != nullptr)
        gtk_menu_popdown(GTK_MENU(menu_));
    DeleteStatusIcon();
    // Let the panel see the icon go before the process may end.
    for (int i = 0; i < kMaxGtkEventsPerPass && g_main_context_iteration(nullptr, FALSE); i++) {
    }
}

void GtkShell::DeleteStatusIcon() {
    if (statusIcon_ != nullptr) {
        gtk_status_icon_set_visible(statusIcon_, FALSE);
        g_object_unref(statusIcon_);
        statusIcon_ = nullptr;
        // A new icon starts afresh; otherwise its first embedding would be taken for a panel's
        // return.
        wasEmbedded_ = false;
    }
}

void GtkShell::ShowTrayMenu(const TrayMenuMarks& marks) {
    // The marks are set even when there is no status icon to pop up from, since the panel may be
    // showing the same menu.
    SetMarks(marks);
    if (statusIcon_ == nullptr)
        return;
    // The status icon is passed as the data of the positioning function, which places the menu
    // beside it. A time of 0 means no pop-up event was recorded, so GTK's current event time is
    // used.
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, statusIcon_,
                   popupButton_, popupTime_ != 0 ? popupTime_ : gtk_get_current_event_time());
}

void GtkShell::ShowMessage(std::string_view text, std::string_view caption) {
    GtkMessageBoxPresenter(text, caption);
}

void GtkShell::OpenHelp(const std::string& path) {
    // GLib needs an absolute path here and returns null for a relative one, in which case nothing
    // is opened.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr)
        return;
    GError* error = nullptr;
    // A failure, such as no viewer for the page, is only printed; the caller is not told.
    if (!gtk_show_uri_on_window(nullptr, uri, GDK_CURRENT_TIME, &error)) {
        std::fprintf(stderr, "help: %s: %s\n", uri, error != nullptr ? error->message : "");
        g_clear_error(&error);
    }
    g_free(uri);
}

// `data` is the address of about_. Clearing it before the dialog is destroyed lets the next
// ShowAbout build a new box instead of presenting a dead one. Closing the window also gives a
// response and ends here.
static void OnAboutResponse(GtkDialog* dialog, gint, gpointer data) {
    *static_cast<GtkWidget**>(data) = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void GtkShell::ShowAbout() {
    // Not run modally: a dialog loop of its own would hold the accept loop
    // for as long as the box stays open.
    if (about_ != nullptr) {
        gtk_window_present(GTK_WINDOW(about_));
        return;
    }
    about_ = gtk_dialog_new_with_buttons(SjisToUtf8(kShAboutTitle).c_str(), nullptr,
                                         GtkDialogFlags(0), "OK", GTK_RESPONSE_OK, nullptr);
    gtk_window_set_resizable(GTK_WINDOW(about_), FALSE);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(about_));
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    // The image takes its own reference to the cached pixbuf, so closing the box leaves the icon
    // cache intact.
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(Icon(kIconMain)), FALSE, FALSE, 0);
    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* version = gtk_label_new("Kelmor Version " KELMOR_VERSION);
    GtkWidget* credit = gtk_label_new(SjisToUtf8(kShAboutCredit).c_str());
    gtk_label_set_xalign(GTK_LABEL(version), 0);
    gtk_label_set_xalign(GTK_LABEL(credit), 0);
    gtk_box_pack_start(GTK_BOX(lines), version, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(lines), credit, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), lines, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, TRUE, TRUE, 0);
    // The box's own face; the desktop substitutes the nearest font it has.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "* { font-family: \"" + SjisToUtf8(kShAboutFont) + "\"; font-size: 9pt; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    // A provider added to a style context applies to that widget alone, so each label gets it and
    // the OK button keeps the desktop's font.
    for (GtkWidget* w : {version, credit})
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The labels' style contexts hold their own references by now, so ours can go.
    g_object_unref(css);
    g_signal_connect(about_, "response", G_CALLBACK(OnAboutResponse), &about_);
    gtk_widget_show_all(about_);
}
