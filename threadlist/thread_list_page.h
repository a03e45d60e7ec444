// The thread list page: a board's "subback.html" rewritten into the listing view
// or the sortable table with the user's reading history.
#pragma once

#include <string_view>

#include "engine/http_message.h"
#include "threadlist/board_context.h"

// Rewrites *body and the "Content-Length" and "Content-Type" of *headers in place.
void RewriteThreadList(BoardContext* context, const StartLine& request, HeaderList* headers,
                       Body* body, std::string_view threadCount, std::string_view clientAddress,
                       std::string_view srvFamilyMode, std::string_view serverAddress,
                       std::string_view host);
