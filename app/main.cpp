// Entry point of every Kelmor program: read the options, find the home and go
// there, wait for a predecessor, open the front end, run the main window with
// the proxy, end without waiting for workers.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/command_line.h"
#include "app/front_end.h"
#include "app/home.h"
#include "app/start_options.h"
#include "app/start_proxy.h"
#include "base/config.h"
#include "base/diagnostics.h"
#include "base/text_file.h"
#include "kelmor_version.h"
#include "search/search_indexer.h"
#include "shell/main_window.h"
#include "shell/watchdog.h"

static std::string ProgramName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "kelmor";
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Chooses the home, fills it on first use, checks its skin and makes it the
// current folder. Returns 0, or -1 after the one-line error.
static int EnterHome(const CommandLine& options, HomePlan* plan) {
    HomeInputs in = CurrentHomeInputs(options.home);
    std::string error;
    if (PlanHome(in, plan, &error) == -1 || PrepareHome(*plan, &error) == -1) {
        LogEvent(LogLevel::Error, "%s", error.c_str());
        return -1;
    }
    if (chdir(plan->home.c_str()) == -1) {
        LogEvent(LogLevel::Error, "home %s: cannot enter it", plan->home.c_str());
        return -1;
    }
    // A restarted instance starts where this one did, with the same options,
    // and so finds the same home.
    SetRestartContext(options.restartArgs, in.cwd);
    if (plan->dataDir != plan->home)
        SetRebootLogPath(plan->dataDir + "/reboot.log");
    return 0;
}

// "--reindex": rebuilds the search index of the configured log folder from the
// archive, with a progress line, and ends (status 0 done, 1 failed).
static int Reindex(const HomePlan& plan) {
    std::string iniText;
    (void)ReadBinaryFile(kIniPath, &iniText);
    Config config = LoadConfig(iniText);
    const std::string logPath = PlaceLogFolder(plan, config.logPath);
    if (logPath.empty()) {
        LogEvent(LogLevel::Error, "no log folder (logpath) to index");
        return 1;
    }
    // The BBS suffixes of the ini tell which folders hold BBS hosts.
    InstallConfig(std::move(config));
    return ReindexArchive(logPath) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    SetLogProgramName(program);
    CommandLine options;
    std::string error;
    if (ParseCommandLine(args, &options, &error) == -1) {
        LogEvent(LogLevel::Error, "%s", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(UsageText(program).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", program.c_str(), KELMOR_VERSION);
        return 0;
    }
    // A restarted instance starts only once the one that started it is gone.
    if (WaitForPredecessor(args) == 0)
        return 0;
    if (EnterHome(options, &gStartOptions.home) == -1)
        return 2;
    if (options.reindex)
        return Reindex(gStartOptions.home);
    gStartOptions.port = options.port;
    gVerboseLog.store(options.verbose);
    std::unique_ptr<FrontEnd> front = OpenFrontEnd(&argc, &argv);
    if (front == nullptr)
        return 1;
    MainWindow window;
    InitMainWindow(&window, front->GetShell());
    front->SetWindow(&window);
    (void)OnInitDialog(&window, StartProxy);
    RunUntilClosed(&window);
    DestroyMainWindow(&window);
    LogEvent(LogLevel::Info, "stopped");
    // Workers still serving are not waited for, and the globals they use must
    // not be torn down under them.
    EndProcess(0);
    return 0;
}
