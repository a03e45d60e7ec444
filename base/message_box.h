// Message boxes of the program. The headless program writes them to stderr; the
// desktop front end installs its own presenter with SetMessageBoxPresenter.
#pragma once

#include <string_view>

// text and caption are Shift_JIS.
using MessageBoxPresenter = void (*)(std::string_view text, std::string_view caption);

void ShowMessageBox(std::string_view text, std::string_view caption);
void SetMessageBoxPresenter(MessageBoxPresenter presenter);
