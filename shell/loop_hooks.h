// The accept loop's hooks for a shell: its message pump and wake-up, the blink
// messages and the CPU watchdog at every tick.
#pragma once

#include "proxy/listener.h"

class Shell;

// Hooks that pump one message of `shell` per pass, post kMsgBlinkOn and
// kMsgBlinkOff alternately at each tick (starting with on) and run the
// watchdog. `shell` may be nullptr: then only the watchdog runs.
[[nodiscard]] AcceptLoopHooks ShellLoopHooks(Shell* shell);
