// Entry point of the headless program: signals stand for the tray menu's
// commands, message boxes go to stderr.
#include <string>
#include <vector>

#include "engine/start_proxy.h"
#include "shell/headless_shell.h"
#include "shell/main_window.h"
#include "shell/watchdog.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A restarted instance starts only once the one that started it is gone.
    if (WaitForPredecessor(args) == 0)
        return 0;
    HeadlessShell shell;
    shell.InstallSignalHandlers();
    MainWindow window;
    InitMainWindow(&window, &shell);
    shell.SetWindow(&window);
    (void)OnInitDialog(&window, StartProxy);
    RunUntilClosed(&window);
    DestroyMainWindow(&window);
    // Workers still serving are not waited for, and the globals they use must
    // not be torn down under them.
    EndProcess(0);
    return 0;
}
