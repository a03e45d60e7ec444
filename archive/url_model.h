// The BBS URL model: which requests are BBS and dat requests, the read.cgi to
// dat rewrite, the board/key/time fields of a thread URL, the checks that keep
// request text out of paths it must not reach, and the archive's file paths.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"

// True when `url` is an absolute URL whose host is a BBS host (IsBbsHost).
[[nodiscard]] bool IsBbsUrl(std::string_view url);
// True when `host` (a host name without port) is a BBS host: it equals a suffix
// without its leading dot, or ends with the suffix at a label boundary. ASCII
// case is ignored and one trailing dot of host or suffix is dropped; an empty
// suffix matches nothing. This is the trust test: the URL text is never searched.
[[nodiscard]] bool IsBbsHost(std::string_view host, std::string_view suffix1,
                             std::string_view suffix2);
// IsBbsHost with the configured suffixes (bbs_suffix1, bbs_suffix2).
[[nodiscard]] bool IsBbsHost(std::string_view host);
// True when the request target is an absolute URL of a BBS host and its text from the last
// "." on is exactly ".dat".
[[nodiscard]] bool IsDatRequest(const StartLine& request);
// For a read.cgi `sentTarget` (absolute URL of the BBS), replaces request->word2
// by the absolute dat URL and, when the tail after the key asks for one, sets
// *rangeText (at most 100 characters). Anything else changes nothing.
void RewriteReadUrl(StartLine* request, int firefox, std::string* rangeText,
                    std::string_view sentTarget);
// Mode 0 board, 1 key, 2 current time (seconds since the epoch, decimal), for a
// read.cgi or a dat URL. In modes 0 and 1 *out is untouched when the URL is not
// an absolute URL of a BBS host; a field whose closing "/" (or ".")
// is missing comes out empty.
void ThreadUrlField(std::string_view url, std::string* out, int mode);

// Host names that may become a folder: letters, digits, "." and "-", 1 to 255 bytes.
[[nodiscard]] bool IsSafeHost(std::string_view host);
// Board or key names that may become a file name: letters, digits, "_", "-" and
// ".", never "..", 1 to maxLen bytes.
[[nodiscard]] bool IsSafeName(std::string_view name, size_t maxLen);
inline constexpr size_t kMaxBoardBytes = 35;
inline constexpr size_t kMaxKeyBytes = 23;

// The client's folder under the log folder: its address when srvFamilyMode
// begins with "1", otherwise srvFamilyMode itself.
[[nodiscard]] std::string ClientFolderName(std::string_view clientAddress,
                                           std::string_view srvFamilyMode);

// The archive files of one thread, all in its board folder
// (log folder / client folder / host / board).
struct ThreadPaths {
    std::string hostFolder;
    std::string boardFolder;
    std::string nameMail;   // board + ".tmp"
    std::string readCount;  // key + ".red"
    std::string stored;     // key + ".dat"
    std::string postLog;    // key + ".txt"
};
// Fills *out for the thread. Returns 0, or -1 when the log folder is empty,
// host, board or key fail the name checks, or a path would pass the path limit
// (*out is then left empty): such a thread must not touch the disk.
[[nodiscard]] int MakeThreadPaths(std::string_view logPath, std::string_view clientFolder,
                                  std::string_view host, std::string_view board,
                                  std::string_view key, ThreadPaths* out);
