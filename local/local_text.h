// Pieces shared by the proxy's own answers: template files read the way the
// answers read them, the placeholders they fill in, the parent-folder check and
// the one-message text answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Longest piece of a template line handled at once: a longer line is taken in
// pieces of this many bytes, each treated like a line of its own.
inline constexpr size_t kTemplatePieceBytes = 1023;
inline constexpr const char* kPathMarker = "KELMOR_SERVER_PATH";

// Reads `path` as text (CR LF becomes LF) and cuts it into lines, line ends
// kept, a line longer than kTemplatePieceBytes cut into pieces of that size;
// a last line without a line end is a piece too. Returns 0, or -1 when the file
// does not open (*pieces is then empty).
[[nodiscard]] int ReadTextPieces(const std::string& path, std::vector<std::string>* pieces);

// The text of `pieces` with "KELMOR_SERVER_IP" replaced by serverAddress in
// each piece and, when fillPath is set, then "KELMOR_SERVER_PATH" by
// clientFolder.
[[nodiscard]] std::string FillPieces(const std::vector<std::string>& pieces,
                                     std::string_view serverAddress, bool fillPath,
                                     std::string_view clientFolder);

// True when `target` holds a parent-folder segment: ".." between separators,
// "/" or "\" on either side (or at the very end).
[[nodiscard]] bool HasParentSegment(std::string_view target);

// `statusLine`, Content-Length, the type line with its Shift_JIS charset, the
// own-address policy lines (OwnPageHeaders), "Cache-Control: no-cache" when
// `noCache`, an empty line, the body.
[[nodiscard]] std::string OwnAnswer(std::string_view statusLine, std::string_view contentType,
                                    std::string_view body, bool noCache);
// "HTTP/1.1 200 OK", Content-Length, the type line with its Shift_JIS charset,
// the own-address policy lines (OwnPageHeaders), an empty line, the body.
[[nodiscard]] std::string TextAnswer(std::string_view contentType, std::string_view body);
// TextAnswer with "Cache-Control: no-cache" as well: a page of
// ours (log browser, banner) is asked for anew on every visit.
[[nodiscard]] std::string PageAnswer(std::string_view contentType, std::string_view body);
