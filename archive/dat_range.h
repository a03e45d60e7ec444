// Differential dat fetch: when the archive holds a thread as the BBS sent it,
// only the bytes after it are asked for ("Range"), and the page is built from
// the stored bytes and the new ones, exactly as from the whole dat.
#pragma once

#include <string>
#include <string_view>

// Where a ranged request for a stored thread `stored` (memory form) starts:
// at the LF before its last line, so that the answer repeats that LF and the
// last line and shows that the stored bytes are still the server's. -1 when
// the stored thread cannot be continued: empty, not ending in LF, a single
// line, or a last line that is no res (fewer than three "<>").
[[nodiscard]] long long DatRangeStart(std::string_view stored);

// Joins the part of a 206 answer (bytes from `from` on) to `stored`. `total`
// is the length the answer's Content-Range names, or -1 when it names none.
// Returns 0 with *whole = the whole dat, or -1 when the part does not fit:
// it does not repeat the stored bytes from `from`, its new bytes do not start
// with a res line, or the lengths disagree.
[[nodiscard]] int JoinDatRange(std::string_view stored, long long from, std::string_view part,
                               long long total, std::string* whole);

// "bytes A-B/T" of a Content-Range value: A and T (T -1 for "*"); -1 when
// the value is no byte range.
[[nodiscard]] int ParseContentRange(std::string_view value, long long* first, long long* total);
