// The log browser: ".log" trace tables newest row first, ".txt" files as
// preformatted text, and ".dat" stored threads through the stored-thread page.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"
#include "local/skin_server.h"
#include "proxy/byte_stream.h"

// Results of LogBrowserFilePath.
inline constexpr int kLogPathOk = 0;
inline constexpr int kLogPathMissing = 1;   // answer as if the file did not exist
inline constexpr int kLogPathRefused = -1;  // a parent-folder segment: open nothing

// The file that a "/wlog/" target names: logPath, "/", the target after
// "/wlog/", nothing decoded. With one folder per client (srvFamilyMode begins
// with "1") only paths inside clientFolder are the client's; another client's
// path, or any path when there is no log folder, is kLogPathMissing.
[[nodiscard]] int LogBrowserFilePath(std::string_view target, std::string_view logPath,
                                     std::string_view srvFamilyMode, std::string_view clientFolder,
                                     std::string* path);

// The table view of a ".log" file: `text` is its memory text, or nullptr when
// the file did not open (then the red not-found page).
[[nodiscard]] std::string BuildLogTablePage(std::string_view target, std::string_view serverAddress,
                                            const std::string* text);
// A trace table's rows with each call of kelmorsrvip that the trace writes
// ("<script language=...>javascript:kelmorsrvip('a', 'b', 'c', 'd');</script>",
// arguments of letters, digits, "/", ".", "_" and "-") replaced by
// <span class="kelmorsrvip" data-base data-path data-text data-kind></span>,
// which the skin's kelmorserver.js turns into the link; any other script is
// left as it stands (the page's policy does not run it).
[[nodiscard]] std::string InertTraceCalls(std::string_view rows);
// The text view of a ".txt" file: its memory text HTML-escaped in a pre block, or
// the red not-found line when `text` is nullptr.
[[nodiscard]] std::string BuildTextViewPage(const std::string* text);

// Serves a target of kind LogTable, StoredThread or TextView (Done); any
// other kind is Declined untouched.
[[nodiscard]] Handled ServeLogBrowser(ByteStream& client, const HttpMessage& request,
                                      LocalKind kind, int firefox, std::string_view clientFolder,
                                      std::string_view headInsert);
