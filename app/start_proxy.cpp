// Start-up of the proxy; see start_proxy.h.
#include "app/start_proxy.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/wiring.h"
#include "base/config.h"
#include "base/folders.h"
#include "base/text_file.h"
#include "proxy/listener.h"
#include "shell/loop_hooks.h"

int StartProxy(ProxyController* controller, Shell* shell) {
    std::string iniText;
    (void)ReadBinaryFile(kIniPath, &iniText);  // no file: every key takes its default
    Config config = LoadConfig(iniText);
    if (SetUpListener(kProxyPort, config.srvMode, &config.serverAddress) == -1)
        std::exit(1);
    // The hand-off semaphore and the request lock exist from the start.
    // A log folder that cannot be made at start ends the program, as it always
    // did; later failures only skip what would have been stored.
    if (!config.logPath.empty() &&
        (EnsureFolder(config.logPath) == -1 || EnsureFolder(config.logPath, "127.0.0.1") == -1))
        std::exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    LoadHeadInserts(&config);
    // From here on nothing writes the configuration.
    InstallConfig(std::move(config));
    WireFeatures();
    (void)AcceptLoop(controller, ShellLoopHooks(shell));
    CloseListener();
    return 0;
}
