// NG filters: the words, IDs and names whose res the thread pages hide. Each
// list is a text file of the home, one entry a line: ng/words.txt, ng/ids.txt
// and ng/names.txt, Shift_JIS with CR LF like the archive's other files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class NgKind { Word, Id, Name };

struct NgLists {
    std::vector<std::string> words;  // a res whose message text holds one is hidden
    std::vector<std::string> ids;    // ... whose ID is one
    std::vector<std::string> names;  // ... whose name text holds one
};

// An entry is at most this many bytes.
inline constexpr size_t kMaxNgEntryBytes = 256;
// A list holds at most this many entries; later lines are not read.
inline constexpr size_t kMaxNgEntries = 2000;

// "<home>/ng/words.txt" (ids.txt, names.txt); an empty home is the current
// directory ("ng/words.txt").
[[nodiscard]] std::string NgFilePath(std::string_view home, NgKind kind);
// The entries of a list file's text (in memory form): one a line, blank lines
// and lines over kMaxNgEntryBytes dropped, a CR before the line end too.
[[nodiscard]] std::vector<std::string> ParseNgEntries(std::string_view text);
// Reads the three lists of the home; a file that does not open is an empty list.
void LoadNgLists(std::string_view home, NgLists* out);
[[nodiscard]] bool NgListsEmpty(const NgLists& lists);
[[nodiscard]] std::vector<std::string>* NgList(NgLists* lists, NgKind kind);

// True when `entry` may stand in a list: 1 to kMaxNgEntryBytes bytes, no
// control byte (so no line end), not only blanks.
[[nodiscard]] bool IsValidNgEntry(std::string_view entry);
// Adds `entry` to the list file of `kind` (made, with the ng folder, when
// missing; replaced whole). Returns 0 added or there already, -1 an invalid
// entry, a full list or a write that failed (the file is then unchanged).
[[nodiscard]] int AddNgEntry(std::string_view home, NgKind kind, std::string_view entry);
// Removes every line equal to `entry`. Returns 0 (also when it was not there),
// -1 when the file could not be rewritten.
[[nodiscard]] int RemoveNgEntry(std::string_view home, NgKind kind, std::string_view entry);

// The text of BBS markup as a reader sees it: tags dropped ("<br>" becomes a
// line feed), the entities &lt; &gt; &amp; &quot; &#39; and &nbsp; decoded.
[[nodiscard]] std::string ResPlainText(std::string_view markup);
// True when `needle` occurs in `hay` starting on a Shift_JIS character
// boundary (so the trail byte of one character and the lead byte of the next
// never make a match). An empty needle never matches.
[[nodiscard]] bool SjisContains(std::string_view hay, std::string_view needle);
// The lists for a page in UTF-8: every entry (Shift_JIS, as the files keep
// them) converted to UTF-8; an entry that does not convert is left out.
[[nodiscard]] NgLists NgListsInUtf8(const NgLists& lists);

// True when the lists hide the res: its message text holds a word, its ID
// (blanks at its end dropped) equals an ID entry, or its name text holds a
// name entry. Markup is never matched: only the text of name and message is.
// With `utf8` texts and entries are UTF-8 and match on any byte (UTF-8 never
// starts a character inside another).
[[nodiscard]] bool IsNgRes(const NgLists& lists, std::string_view nameMarkup, std::string_view id,
                           std::string_view messageMarkup, bool utf8 = false);
