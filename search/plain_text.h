// What the search index keeps of a stored thread: each res cut into its
// fields and turned into plain UTF-8 text (markup removed, entities decoded).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Shift_JIS (code page 932) to UTF-8. A byte that does not decode becomes
// U+FFFD and the conversion goes on with the next byte.
[[nodiscard]] std::string ShiftJisToUtf8(std::string_view sjis);

// UTF-8 as it stands, each byte that is no part of a valid sequence replaced
// by U+FFFD.
[[nodiscard]] std::string ValidUtf8(std::string_view text);

// The HTML of a res (already UTF-8) as plain text: tags removed, "<br>" a line
// end, the named entities of HTML 4 that the BBS writes and numeric entities
// decoded, blanks around line ends and at both ends trimmed. An unknown entity
// stays as written.
[[nodiscard]] std::string HtmlToPlainText(std::string_view html);

// Sort key of a res date such as "2009/05/01(Fri) 12:34:56.78": the number
// yyyymmddhhmmss (a two-digit year is 20yy, or 19yy from 70 on), 0 when the
// text does not begin with a date. The time may be missing (then 000000).
[[nodiscard]] long long DateSortKey(std::string_view date);

// One res of a stored thread, as the index keeps it.
struct IndexedRes {
    int number = 0;  // as the stored-thread page numbers it
    std::string name;
    std::string id;
    std::string date;      // as shown, UTF-8
    std::string text;      // the message as plain text
    long long posted = 0;  // DateSortKey of the date
};

// The res of a stored thread's memory text from `offset` on, numbered from
// `nextNumber`, as the stored-thread page counts them: a line with fewer than
// three "<>" is no res and gets no number, a last line without LF is not read
// yet, and numbering stops after res 1000. `utf8`: the file is UTF-8 (as the
// stored-thread page decides it, DatIsUtf8), not Shift_JIS.
struct ThreadScan {
    std::string title;  // res 1's title as plain text, when res 1 was read
    std::vector<IndexedRes> res;
    size_t endOffset = 0;  // just past the last line read
    int lastNumber = 0;    // number of the last res read (nextNumber - 1 if none)
};
void ScanStoredThread(std::string_view text, size_t offset, int nextNumber, ThreadScan* out,
                      bool utf8 = false);

// The most res a thread has in the index (the stored-thread page shows no more).
inline constexpr int kMaxIndexedRes = 1000;
