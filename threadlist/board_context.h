// Thread-list records: one entry per thread line of a board's list, and the
// per-request board context with the board's folder in the archive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"

struct ThreadListEntry {
    std::string href;         // link target through the first "/" ("1234567890/")
    std::string linkHtml;     // listing view: the rebuilt link
    std::string key;          // sorted view: href without its "/"
    int number = 0;           // position number as the board lists it
    std::string threadTitle;  // between the ":" and the last "(", blanks kept
    std::string resCount;     // between the last "(" and the next ")", as text
    std::string rawLine;      // the line as read, line feed included
    int hasNew = 0;           // 1: read before and the board lists more posts now
    std::string datLink;      // log-browser URL of the stored thread file, or ""
    int readCount = 0;        // posts read, from the read-count file
    std::string postLogLink;  // log-browser URL of the post log, or ""
    std::string postCount;    // own posts in decimal, "" without a post log
};

struct BoardHistory;

struct BoardContext {
    std::string boardFolder;  // "" when the request names no usable board
    std::vector<ThreadListEntry> threadEntries;
    // The sorted view's picture of the board folder (board_history.h), or
    // nullptr: ReadThreadListLine then looks at each thread's files itself.
    std::shared_ptr<BoardHistory> history;
};

// Makes every text of *entry empty and every number 0.
void ResetThreadListEntry(ThreadListEntry* entry);
// Gives up the texts of *entry; the numbers become 0. Same as a reset.
void ReleaseThreadListEntry(ThreadListEntry* entry);

// The board name of a request path: the text between its first and second
// "/". Empty when the path has no second "/".
[[nodiscard]] std::string_view BoardNameOfPath(std::string_view path);

// Fills context->boardFolder for the request path request.word2 (beginning
// with "/"): logPath, the client folder name, host and the board, joined with
// "/". Leaves it empty when host or board fail the name checks, when the path
// has no board, or when the path would grow too long. Creates no folder.
void BuildBoardFolder(BoardContext* context, const StartLine& request, std::string_view logPath,
                      std::string_view clientAddress, std::string_view srvFamilyMode,
                      std::string_view host);

// The thread of a link target that names its read.cgi URL, relative to the
// page ("../test/read.cgi/BOARD/KEY/l50"), to the host ("/test/...") or
// absolute ("http://HOST/test/read.cgi/BOARD/KEY/l50"): *href is the target
// through the "/" after the key (the whole target when the key ends it) and
// *key the key. Returns false, leaving both untouched, for any other target
// (such as the classic "KEY/l50") or a key that fails the name checks.
[[nodiscard]] bool ReadCgiThreadLink(std::string_view target, std::string_view* href,
                                     std::string_view* key);
// The link a row of ours gives a thread: a read.cgi href that is absolute or
// begins with "/" as it is, any other href after baseHref.
[[nodiscard]] std::string ThreadLinkHref(std::string_view baseHref, std::string_view href);

// Reads the line of `body` that begins at byte offset `start` into *entry
// (reset first). mode 1 is the listing view (builds entry->linkHtml from
// baseHref, the link and linkTarget), mode 0 the sorted view (sets key and
// gathers the local history from context.boardFolder, with links under
// boardLogUrl, which ends in "/"). rawLine is kept when mode is nonzero or
// sawThreadLine is 0. A thread line is one whose href came out non-empty.
// The link target may be relative to the page's base ("KEY/l50", href
// "KEY/") or name the read.cgi URL (see ReadCgiThreadLink).
// Returns the offset of the line feed that ends the line, or -1 when no line
// feed stands at or after `start`.
[[nodiscard]] long ReadThreadListLine(const BoardContext& context, std::string_view body,
                                      ThreadListEntry* entry, long start,
                                      std::string_view boardLogUrl, int mode, int sawThreadLine,
                                      std::string_view linkTarget, std::string_view baseHref);
