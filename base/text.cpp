// Text helpers; see text.h.
#include "base/text.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

static char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.size() > hay.size())
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); i++)
        if (EqualsNoCase(hay.substr(i, needle.size()), needle))
            return i;
    return std::string_view::npos;
}

std::string_view TrimSpacesTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool IsAllDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

long long LeadingDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        if (v > (0x7fffffffffffffffLL - 9) / 10)
            break;  // saturate instead of overflowing on absurd wire numbers
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

std::vector<std::string> SplitTokens(std::string_view text, std::string_view separators) {
    std::vector<std::string> tokens;
    ForEachToken(text, separators, [&](std::string_view t) { tokens.emplace_back(t); });
    return tokens;
}

std::string_view TrimLineEnd(std::string_view text) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return text;
    if (lf > 0 && text[lf - 1] == '\r')
        return text.substr(0, lf - 1);
    return text.substr(0, lf);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty())
        return std::string(text);
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// True when the needle's bytes between its first and last match at `at`
// (both ends are known to match already).
static inline bool MiddleMatches(const char* at, std::string_view needle) {
    const size_t m = needle.size();
    if (m <= 2)
        return true;
    if (m <= 8) {
        for (size_t k = 1; k + 1 < m; k++)
            if (at[k] != needle[k])
                return false;
        return true;
    }
    return std::memcmp(at + 1, needle.data() + 1, m - 2) == 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same search 32 places at a time, for processors with AVX2 (the page
// check of a whole thread page reads about a megabyte). Returns where the
// caller goes on: the hit, or the first place it has not looked at.
__attribute__((target("avx2"))) static size_t
FindBytesAvx2(const char* h, size_t n, std::string_view needle, size_t i, bool* found) {
    const size_t m = needle.size();
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[m - 1]);
    for (; i + 31 + m <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
        unsigned mask = unsigned(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const size_t at = i + size_t(__builtin_ctz(mask));
            if (MiddleMatches(h + at, needle)) {
                *found = true;
                return at;
            }
            mask &= mask - 1;
        }
    }
    return i;
}

static bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// The first `needle` in `hay` at or after `from`, or npos. string_view::find
// stops at every byte equal to the needle's first one, and "<" or "t" come
// every few bytes of a res; this looks at 16 (or 32) places at once for the
// needle's first and last byte together and compares the rest only where
// both fit.
size_t FindBytes(std::string_view hay, std::string_view needle, size_t from) {
    const size_t n = hay.size();
    const size_t m = needle.size();
    if (m == 0)
        return from <= n ? from : std::string_view::npos;
    if (from > n || n - from < m)
        return std::string_view::npos;
    const char* h = hay.data();
    size_t i = from;
#if defined(__x86_64__) && defined(__GNUC__)
    if (n - i >= 64 + m && HaveAvx2()) {
        bool found = false;
        i = FindBytesAvx2(h, n, needle, i, &found);
        if (found)
            return i;
    }
#endif
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    for (; i + 15 + m <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
        unsigned mask = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const size_t at = i + size_t(__builtin_ctz(mask));
            if (MiddleMatches(h + at, needle))
                return at;
            mask &= mask - 1;
        }
    }
#endif
    for (; i + m <= n; i++)
        if (h[i] == needle[0] && h[i + m - 1] == needle[m - 1] && MiddleMatches(h + i, needle))
            return i;
    return std::string_view::npos;
}
