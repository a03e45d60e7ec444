// Text helpers that every layer uses: ASCII case folding, leading decimals,
// line ends, replacement and the Shift_JIS-aware tokenizer. Bytes in, bytes
// out; nothing here converts character sets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Leading bytes of a Shift_JIS double-byte character.
inline bool IsSjisLead(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Leading decimal integer: blanks skipped, optional sign, digits; 0 when none.
[[nodiscard]] long long LeadingDecimal(std::string_view text);
// ASCII case-insensitive equality and substring search.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);
[[nodiscard]] size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from = 0);
// The first `needle` in `hay` at or after `from`, or npos: string_view::find,
// but fast where the needle's first byte is common in the text (HTML, a dat).
[[nodiscard]] size_t FindBytes(std::string_view hay, std::string_view needle, size_t from = 0);

// Splits at any byte of `separators` (NUL also separates); lead bytes take their
// trail byte with them. Empty tokens are dropped; a token of two or more bytes
// enclosed in matching double or single quotes loses them.
[[nodiscard]] std::vector<std::string> SplitTokens(std::string_view text,
                                                   std::string_view separators);
// The tokens of SplitTokens one at a time, as views into `text`, for a caller
// that keeps only some of them (a start line: three words, no vector of copies).
template <class Fn> void ForEachToken(std::string_view text, std::string_view separators, Fn&& fn) {
    size_t start = 0;
    bool inToken = false;
    auto flush = [&](size_t end) {
        if (!inToken)
            return;
        inToken = false;
        std::string_view t = text.substr(start, end - start);
        size_t n = t.size();
        if (n >= 2 && ((t[0] == '"' && t[n - 1] == '"') || (t[0] == '\'' && t[n - 1] == '\'')))
            t = t.substr(1, n - 2);
        fn(t);
    };
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!IsSjisLead(c) && (c == 0 || separators.find(char(c)) != std::string_view::npos)) {
            flush(i);
            continue;
        }
        if (!inToken) {
            inToken = true;
            start = i;
        }
        if (IsSjisLead(c) && i + 1 < text.size())
            i++;
    }
    flush(text.size());
}

// Text without its leading and trailing blanks (spaces and tabs).
[[nodiscard]] std::string_view TrimSpacesTabs(std::string_view s);
// True for a non-empty text of ASCII digits only.
[[nodiscard]] bool IsAllDigits(std::string_view s);

// Cuts text at its first LF, and at a CR right before it.
[[nodiscard]] std::string_view TrimLineEnd(std::string_view text);
// Replaces every occurrence of `from` by `to`, left to right.
[[nodiscard]] std::string ReplaceAll(std::string_view text, std::string_view from,
                                     std::string_view to);
