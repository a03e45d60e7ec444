// The window system as the rest of the program sees it: a message queue that the
// main thread pumps one message per pass, plus the tray and dialogs. The headless
// front end and the desktop front end each implement it.
#pragma once

#include <string_view>

inline constexpr int kMsgTrayCallback = 0x401;
inline constexpr int kMsgBlinkOn = 0x464;
inline constexpr int kMsgBlinkOff = 0x465;
inline constexpr int kCmdStopProxy = 32771;
inline constexpr int kCmdExit = 32772;
inline constexpr int kCmdLoadFromDat = 32774;
inline constexpr int kCmdOpenHelp = 32775;
inline constexpr int kCmdRestart = 32776;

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
};
