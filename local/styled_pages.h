// The log browser's pages with styled_pages=1: the skin's style sheet, a
// viewport for phones, header cells for the columns of the trace tables, and
// on the trace's main table a link straight to the newest visits.
#pragma once

#include <string>
#include <string_view>

// The opening of a styled page of the proxy's own, up to and including the
// body's start tag: doctype, lang="ja", Shift_JIS, the viewport, `title`
// (escaped here), the style sheet and, when `script` is set, kelmorserver.js.
[[nodiscard]] std::string StyledPageOpening(std::string_view serverAddress, std::string_view title,
                                            bool script);

// The log table view of `target` (the ".log" file's text, or nullptr when it
// did not open): the rows newest first, as the plain view shows them. A trace
// page file gets a header cell per column, the main and index files one; the
// main file links its newest page file when `latestPageFile` (a file name in
// the same folder) is not empty.
[[nodiscard]] std::string BuildStyledLogTablePage(std::string_view target,
                                                  std::string_view serverAddress,
                                                  const std::string* text,
                                                  std::string_view latestPageFile);
// The text view (a ".txt" file, or nullptr) in a styled page.
[[nodiscard]] std::string BuildStyledTextViewPage(std::string_view target,
                                                  std::string_view serverAddress,
                                                  const std::string* text);

// The newest trace page file's name ("tracelog_000000001.log") from the
// counters file "tracelog.tmp" beside the ".log" file at `logFilePath`;
// empty when it cannot be read or that page file does not exist.
[[nodiscard]] std::string LatestTracePageFile(const std::string& logFilePath);
