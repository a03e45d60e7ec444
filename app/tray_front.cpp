// The desktop front end of kelmor-tray: the proxy with its icon in the
// notification area and its menu, on GTK 3.
#include <clocale>
#include <cstdio>

#include "app/front_end.h"
#include "base/message_box.h"
#include "shell/tray/gtk_shell.h"

namespace {

class TrayFront : public FrontEnd {
  public:
    TrayFront() {
        shell_.InstallSignalHandlers();
        SetMessageBoxPresenter(GtkMessageBoxPresenter);
    }
    Shell* GetShell() override { return &shell_; }
    void SetWindow(MainWindow* window) override { shell_.SetWindow(window); }

  private:
    GtkShell shell_;
};

}  // namespace

std::unique_ptr<FrontEnd> OpenFrontEnd(int* argc, char*** argv) {
    if (!gtk_init_check(argc, argv)) {
        std::fprintf(stderr, "kelmor-tray: cannot open the display\n");
        return nullptr;
    }
    // The toolkit took the user's locale for its texts and input; the proxy's
    // dates, weekday names, numbers and sort orders stay those of "C", as in
    // the headless program.
    for (int category : {LC_TIME, LC_NUMERIC, LC_COLLATE, LC_MONETARY})
        setlocale(category, "C");
    return std::make_unique<TrayFront>();
}
