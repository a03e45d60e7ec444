// The front end that a program of Kelmor runs with. app/main.cpp is the one
// entry point; each program links one front end: the headless one
// (app/headless_front.cpp) or the desktop one (app/tray_front.cpp).
#pragma once

#include <memory>

class Shell;
struct MainWindow;

class FrontEnd {
  public:
    virtual ~FrontEnd() = default;
    // The shell that the main window and the accept loop use.
    virtual Shell* GetShell() = 0;
    // Binds the shell to the main window once that is initialised.
    virtual void SetWindow(MainWindow* window) = 0;
};

// Opens the program's front end: the shell, its signal handlers and the
// message box presenter. nullptr when it cannot be opened (the reason on
// stderr); the program then ends with status 1.
[[nodiscard]] std::unique_ptr<FrontEnd> OpenFrontEnd(int* argc, char*** argv);
