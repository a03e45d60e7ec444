// Entry point of every Kelmor program: wait for a predecessor, open the front
// end, run the main window with the proxy, end without waiting for workers.
#include <string>
#include <vector>

#include "app/front_end.h"
#include "app/start_proxy.h"
#include "shell/main_window.h"
#include "shell/watchdog.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A restarted instance starts only once the one that started it is gone.
    if (WaitForPredecessor(args) == 0)
        return 0;
    std::unique_ptr<FrontEnd> front = OpenFrontEnd(&argc, &argv);
    if (front == nullptr)
        return 1;
    MainWindow window;
    InitMainWindow(&window, front->GetShell());
    front->SetWindow(&window);
    (void)OnInitDialog(&window, StartProxy);
    RunUntilClosed(&window);
    DestroyMainWindow(&window);
    // Workers still serving are not waited for, and the globals they use must
    // not be torn down under them.
    EndProcess(0);
    return 0;
}
