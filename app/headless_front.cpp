// The headless front end: signals stand for the tray menu's commands, message
// boxes go to stderr.
#include "app/front_end.h"

#include "shell/headless_shell.h"

namespace {

class HeadlessFront : public FrontEnd {
  public:
    HeadlessFront() { shell_.InstallSignalHandlers(); }
    Shell* GetShell() override { return &shell_; }
    void SetWindow(MainWindow* window) override { shell_.SetWindow(window); }

  private:
    HeadlessShell shell_;
};

}  // namespace

std::unique_ptr<FrontEnd> OpenFrontEnd(int*, char***) { return std::make_unique<HeadlessFront>(); }
