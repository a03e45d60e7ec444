// Entry point of kelmor-tray, the desktop program: the proxy with its icon in
// the notification area and its menu.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/message_box.h"
#include "engine/start_proxy.h"
#include "gtk_shell.h"
#include "shell/main_window.h"
#include "shell/watchdog.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A restarted instance starts only once the one that started it is gone.
    if (WaitForPredecessor(args) == 0)
        return 0;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "kelmor-tray: cannot open the display\n");
        return 1;
    }
    // The toolkit took the user's locale for its texts and input; the proxy's
    // dates, weekday names, numbers and sort orders stay those of "C", as in
    // the headless program.
    for (int category : {LC_TIME, LC_NUMERIC, LC_COLLATE, LC_MONETARY})
        setlocale(category, "C");
    GtkShell shell;
    shell.InstallSignalHandlers();
    SetMessageBoxPresenter(GtkMessageBoxPresenter);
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
