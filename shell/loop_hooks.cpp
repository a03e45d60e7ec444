// The accept loop's hooks for a shell; see loop_hooks.h.
#include "shell/loop_hooks.h"

#include <memory>

#include "shell/shell.h"
#include "shell/watchdog.h"

namespace {

struct LoopTimers {
    int blink = 0;
    WatchdogState watchdog;
};

}  // namespace

AcceptLoopHooks ShellLoopHooks(Shell* shell) {
    // Shared by the hooks that copy the pointer, so blink phase and watchdog state outlive this
    // call and stay common to tick, pass and wait.
    auto timers = std::make_shared<LoopTimers>();
    AcceptLoopHooks hooks;
    hooks.wakeFd = shell != nullptr ? shell->WakeFd() : -1;
    // Holds the bare pointer: the shell must outlive the hooks.
    hooks.pumpOne = [shell] {
        if (shell != nullptr)
            (void)shell->PumpOneMessage();
    };
    hooks.onTick = [shell, timers] {
        if (shell != nullptr)
            shell->PostMessage(timers->blink == 0 ? kMsgBlinkOn : kMsgBlinkOff);
        // The phase flips once per tick, after the message was chosen.
        timers->blink = timers->blink == 0 ? 1 : 0;
        WatchdogTick(&timers->watchdog);
    };
    hooks.onPass = [timers] { WatchdogPass(&timers->watchdog); };
    hooks.nextWorkMs = [timers] { return WatchdogWaitMs(timers->watchdog); };
    return hooks;
}
