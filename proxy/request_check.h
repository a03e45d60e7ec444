// Strict request framing (RFC 9112 section 6): the checks a request head must
// pass before any of it reaches an origin, and the one-message answers the
// proxy gives when it refuses or cannot serve a request itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http_message.h"

// The request head as a whole, line ends included.
inline constexpr size_t kMaxHeadBytes = 256 * 1024;

// What a head's raw bytes showed that parsing hides: a NUL splits the request
// line into words and a bare CR vanishes among the blanks.
struct HeadScan {
    bool controlBytes = false;   // NUL, bare CR or another control byte but HTAB
    size_t headBytes = 0;        // raw bytes of the head so far
    bool malformedLine = false;  // a header line without ":"
};

// True when `line` (without its line end) holds a byte 0x00-0x1F other than
// HTAB, or 0x7F.
[[nodiscard]] bool HasControlBytes(std::string_view line);
// Adds one raw line (line end included) to *scan.
void ScanHeadLine(std::string_view rawLine, HeadScan* scan);

// Checks a parsed request head and puts its framing in one form. Returns 0
// when the request may go on, 400 or 501 when it must be refused (the
// connection is then closed); *why names the fault for the stderr line.
// Refused: control bytes (scan), Content-Length together with
// Transfer-Encoding, differing or malformed Content-Lengths, a
// Transfer-Encoding whose last coding is not chunked or that names chunked
// twice (400), a coding we do not know (501), several Host headers, an
// absolute-form target without a host (400).
// Changed in place when accepted: repeated equal Content-Lengths become one;
// the Transfer-Encoding values become one header of trimmed codings; for an
// absolute-form target the Host header is set to the target's authority, so
// the host that the request goes to and the one the origin is told agree.
[[nodiscard]] int CheckRequestHead(HttpMessage* request, const HeadScan& scan, std::string* why);

// True when the last coding of a Transfer-Encoding value is "chunked" (case
// and surrounding blanks ignored).
[[nodiscard]] bool LastCodingIsChunked(std::string_view transferEncoding);

// The authority of an absolute-form target ("http://host:port/path" gives
// "host:port"), or "" for any other form.
[[nodiscard]] std::string_view TargetAuthority(std::string_view target);

// A whole answer of the proxy's own for `status` (400, 413, 501, 502, 503,
// 504): status line, a short Shift_JIS HTML page with its charset,
// "X-Content-Type-Options: nosniff", "Connection: close".
[[nodiscard]] std::string StatusAnswer(int status);
