// Message box dispatch; see message_box.h.
#include "base/message_box.h"

#include <atomic>
#include <cstdio>

// Hands each message to the installed presenter, or prints it to stderr while none is set.
static std::atomic<MessageBoxPresenter> gPresenter{nullptr};

void ShowMessageBox(std::string_view text, std::string_view caption) {
    // Loaded once, so the test and the call use the same pointer.
    MessageBoxPresenter p = gPresenter.load();
    if (p) {
        p(text, caption);
        return;
    }
    std::fprintf(stderr, "%.*s: %.*s\n", int(caption.size()), caption.data(), int(text.size()),
                 text.data());
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) { gPresenter.store(presenter); }
