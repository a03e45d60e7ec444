// Start-up of the proxy; see start_proxy.h.
#include "app/start_proxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/home.h"
#include "app/start_options.h"
#include "app/wiring.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/diagnostics.h"
#include "base/folders.h"
#include "base/memory.h"
#include "base/text.h"
#include "base/text_file.h"
#include "proxy/listener.h"
#include "proxy/refuser.h"
#include "shell/loop_hooks.h"

// The one start-up line: where the proxy listens, its home and its log folder.
static void ReportStart(int port) {
    char cwd[4096];
    std::string home = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    std::string log = gConfig.logPath.empty()     ? std::string("none")
                      : gConfig.logPath[0] == '/' ? gConfig.logPath
                                                  : home + "/" + gConfig.logPath;
    LogEvent(LogLevel::Info, "listening on %s, home %s, log %s", ListenerAddressText(port).c_str(),
             home.c_str(), log.c_str());
}

// The quiet second before serving is the program's own start-up wait. Tests
// of the whole program start it hundreds of times and wait for its start-up
// line instead, so they set KELMOR_START_WAIT_MS (milliseconds, 0 to 60000;
// tests/e2e/harness sets 0). Read here, in the application, because only the
// start-up knows the wait; unset or not a number in range: the second.
static int StartWaitMs() {
    const char* text = std::getenv("KELMOR_START_WAIT_MS");
    if (text == nullptr || *text == '\0')
        return 1000;
    char* end = nullptr;
    long ms = std::strtol(text, &end, 10);
    if (*end != '\0' || ms < 0 || ms > 60000)
        return 1000;
    return int(ms);
}

int StartProxy(ProxyController* controller, Shell* shell) {
    TuneAllocator();
    std::string iniText;
    (void)ReadBinaryFile(kIniPath, &iniText);  // no file: every key takes its default
    Config config = LoadConfig(iniText);
    RaiseDescriptorLimit();
    long long listen = LeadingDecimal(config.listen);
    config.listenPort = gStartOptions.port != 0          ? gStartOptions.port
                        : listen >= 1 && listen <= 65535 ? int(listen)
                                                         : kProxyPort;
    if (SetUpListener(config.listenPort, config.srvMode, &config.serverAddress) == -1)
        std::exit(1);
    // The hand-off semaphore and the request lock exist from the start.
    config.logPath = PlaceLogFolder(gStartOptions.home, config.logPath);
    config.homeDir = gStartOptions.home.home;
    config.dataDir = gStartOptions.home.dataDir;
    // A log folder that cannot be made at start ends the program, as it always
    // did; later failures only skip what would have been stored.
    if (!config.logPath.empty() &&
        (EnsureFolder(config.logPath) == -1 || EnsureFolder(config.logPath, "127.0.0.1") == -1))
        std::exit(1);
    // A replace that a crash or kill interrupted left its temporary file.
    int orphans = RemoveReplaceTemps(config.logPath, std::time(nullptr));
    if (orphans > 0)
        std::fprintf(stderr, "start: removed %d temporary files of interrupted writes\n", orphans);
    SleepMs(StartWaitMs());
    LoadHeadInserts(&config);
    if (LeadingDecimal(config.verbose) == 1)
        gVerboseLog.store(true);
    // From here on nothing writes the configuration.
    InstallConfig(std::move(config));
    WireFeatures();
    ReportStart(gConfig.listenPort);
    (void)AcceptLoop(controller, ShellLoopHooks(shell));
    CloseListener();
    return 0;
}
