// Differential dat fetch; see dat_range.h.
#include "archive/dat_range.h"

#include "base/text.h"

// Works out where a ranged request for a stored thread starts and glues the answer on.
// DatRangeStart picks an offset that makes the answer overlap the stored end, ParseContentRange
// reads the answer's offset and total length, and JoinDatRange accepts the part only when that
// overlap matches byte for byte.
static constexpr size_t npos = std::string_view::npos;

// A res line holds its name, mail, date and message fields, each ended by "<>".
static bool IsResLine(std::string_view line) {
    int separators = 0;
    for (size_t p = line.find("<>"); p != npos && separators < 3; p = line.find("<>", p + 2))
        separators++;
    return separators >= 3;
}

long long DatRangeStart(std::string_view stored) {
    if (stored.size() < 2 || stored.back() != '\n')
        return -1;
    // The search starts at size - 2 to pass over the final LF: for a, LF, b, LF it looks from
    // index 2 and finds the LF at 1.
    size_t before = stored.rfind('\n', stored.size() - 2);
    if (before == npos)
        return -1;
    if (!IsResLine(stored.substr(before + 1)))
        return -1;
    return (long long)before;
}

int JoinDatRange(std::string_view stored, long long from, std::string_view part, long long total,
                 std::string* whole) {
    if (from < 0 || (unsigned long long)from >= stored.size())
        return -1;
    std::string_view repeated = stored.substr(size_t(from));
    if (part.substr(0, repeated.size()) != repeated)
        return -1;
    if (total >= 0 && (unsigned long long)total != (unsigned long long)from + part.size())
        return -1;
    std::string_view fresh = part.substr(repeated.size());
    // No new bytes is a fit too: the thread has not grown.
    if (!fresh.empty() && !IsResLine(fresh.substr(0, fresh.find('\n'))))
        return -1;
    // Neither stored nor part may view *whole, which is emptied before they are copied.
    whole->clear();
    whole->reserve(stored.size() + fresh.size());
    whole->append(stored).append(fresh);
    return 0;
}

int ParseContentRange(std::string_view value, long long* first, long long* total) {
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    if (value.size() < 6 || !EqualsNoCase(value.substr(0, 6), "bytes "))
        return -1;
    value.remove_prefix(6);
    size_t dash = value.find('-');
    size_t slash = value.find('/');
    if (dash == npos || slash == npos || dash == 0 || slash < dash)
        return -1;
    for (char c : value.substr(0, dash))
        if (c < '0' || c > '9')
            return -1;
    *first = LeadingDecimal(value.substr(0, dash));
    std::string_view t = value.substr(slash + 1);
    *total = t == "*" ? -1 : LeadingDecimal(t);
    return 0;
}
