// The window system as the rest of the program sees it: a message queue that the
// main thread pumps one message per pass, plus the tray and dialogs. The headless
// front end and the desktop front end each implement it.
#pragma once

#include <string>
#include <string_view>

inline constexpr int kMsgClose = 0x0010;  // close request to the main window
inline constexpr int kMsgTrayCallback = 0x401;
inline constexpr int kMsgBlinkOn = 0x464;
inline constexpr int kMsgBlinkOff = 0x465;
// The tray host came back (a panel restarted): the icon must be added again.
inline constexpr int kMsgTaskbarCreated = 0xC0F0;
inline constexpr int kMsgSysCommand = 0x0112;  // system-menu command; the parameter is its number
inline constexpr int kCmdAbout = 16;           // the About item of the system menu
inline constexpr int kCmdStopProxy = 32771;
inline constexpr int kCmdExit = 32772;
inline constexpr int kCmdLoadFromDat = 32774;
inline constexpr int kCmdOpenHelp = 32775;
inline constexpr int kCmdRestart = 32776;
// Exit asked for by SIGINT or SIGTERM: as Exit, without the menu's pause, so
// that Ctrl-C ends the program at once.
inline constexpr int kCmdExitNow = 32777;
inline constexpr int kCmdAppExit = 57665;      // the application-exit command a restart sends
inline constexpr int kMouseRightDown = 0x204;  // tray callback parameter

inline constexpr int kIconMain = 128;
inline constexpr int kIconBlinkOn = 130;
inline constexpr int kIconBlinkOff = 132;

// What the tray shows: the icon number and the tip (Shift_JIS).
struct TrayIconRecord {
    int callbackMessage = kMsgTrayCallback;
    int icon = kIconMain;
    std::string tip;
};

// The check marks of the tray menu as the next pop-up shows them.
struct TrayMenuMarks {
    bool stopProxy = true;  // "PROXY停止" is checked in the menu as drawn
    bool loadFromDat = false;
};

// Results of AddTrayIcon.
inline constexpr int kTrayAdded = 0;
inline constexpr int kTrayFailed = -1;
inline constexpr int kTrayTimedOut = -2;  // the tray host did not answer in time

class Shell {
  public:
    virtual ~Shell() = default;
    // Queues a message for the main thread. Safe from any thread.
    virtual void PostMessage(int message) = 0;
    // Takes at most one waiting message and handles it on the calling thread.
    // Returns 1 when a message was handled, 0 when none waited.
    virtual int PumpOneMessage() = 0;
    // Readable while a message waits, so the accept loop can sleep on it and the
    // listening socket together. -1 when the front end has none (then poll).
    virtual int WakeFd() const = 0;

    // Queues a message with its parameter (the mouse event of a tray callback).
    virtual void PostMessageParam(int message, long param) = 0;
    // Tray icon. AddTrayIcon returns kTrayAdded, kTrayFailed or kTrayTimedOut;
    // ModifyTrayIcon 0 or -1. DeleteTrayIcon may be called when there is none.
    [[nodiscard]] virtual int AddTrayIcon(const TrayIconRecord& record) = 0;
    [[nodiscard]] virtual int ModifyTrayIcon(const TrayIconRecord& record) = 0;
    virtual void DeleteTrayIcon() = 0;
    // Pops the tray menu up at the pointer with these marks; the item chosen
    // comes back later as a posted command message.
    virtual void ShowTrayMenu(const TrayMenuMarks& marks) = 0;
    // A message box with an OK button; text and caption are Shift_JIS.
    virtual void ShowMessage(std::string_view text, std::string_view caption) = 0;
    // Opens the help page at `path` in the desktop's viewer.
    virtual void OpenHelp(const std::string& path) = 0;
    // The About box, modal.
    virtual void ShowAbout() = 0;
};
