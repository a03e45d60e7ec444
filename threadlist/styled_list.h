// The thread list with styled_pages=1: the page that RewriteThreadList built,
// turned into a standards-mode page with the skin's style sheet, a viewport
// for phones and header cells (th scope="col") for its columns.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"

// Rewrites *page (as RewriteThreadList builds it) in place. A page of another
// shape is left as it is. Returns 0 styled, -1 left alone.
[[nodiscard]] int StyleThreadListPage(std::string* page, std::string_view serverAddress);
// Styles the reply's body as above and, when it changed, sets a live header
// named exactly "Content-Length" to the new length.
void StyleThreadListReply(HeaderList* headers, Body* body, std::string_view serverAddress);
