// The thread list page: a board's "subback.html" rewritten into the listing view
// or the sortable table with the user's reading history.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"
#include "threadlist/board_context.h"

// Length of a sort state: the active column ("0" to "5"), then the direction
// of columns 0 to 5, each "u" (larger first), "d" (smaller first) or "0".
inline constexpr size_t kSortStateChars = 7;

// Rewrites *body and the "Content-Length" and "Content-Type" of *headers in
// place when request.word2 is a board's "/subback.html" path (at most 2048
// bytes, with a board name between its first two "/"); otherwise leaves the
// reply as it is. Reads the archive below context->boardFolder, takes no lock.
// `https`: the list came over https, so its own links to the list say https.
// `sharePage`: a sorted list kept with the board's picture becomes body->shared
// (body->data empty) instead of a copy in body->data, for a caller that only
// sends it.
void RewriteThreadList(BoardContext* context, const StartLine& request, HeaderList* headers,
                       Body* body, std::string_view threadCount, std::string_view clientAddress,
                       std::string_view srvFamilyMode, std::string_view serverAddress,
                       std::string_view host, bool https = false, bool sharePage = false);

// The sort state of a query tail, corrected character by character: an active
// column other than "0" to "5" becomes "0", a direction of column 0 other than
// "u", "d", "0" becomes "u", any other direction outside them becomes "0".
// A tail shorter than seven characters is read as if padded with such bytes.
[[nodiscard]] std::string CorrectSortState(std::string_view state);

// Sorts context->threadEntries by column `column` in the direction that
// sortState (seven characters, corrected) gives it: "u" larger keys first,
// "d" smaller first; any other direction, and column 2, keep the order.
void SortThreadList(BoardContext* context, int column, std::string_view sortState);
