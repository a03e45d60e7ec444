// Own posts; see own_posts.h.
#include "archive/own_posts.h"

#include "archive/ng_filter.h"

// Turns a post log into time-stamped messages and finds the res of a page that carry them.
// ParsePostLog cuts the log into records and ParseRecord takes the stamp and message of each;
// MatchOwnPost then brings a res to the same form, with seconds from DaysFromCivil and text from
// NormalizeMessage, so that plain comparison is enough. InitOwnPostMatcher comes before the first
// match, and the claimed flags last from one res to the next, so the order of the calls decides
// which res gets a record.
static constexpr size_t npos = std::string_view::npos;
static constexpr std::string_view kMarker = "kelmor@[";
// The full-width blank in Shift_JIS.
static constexpr std::string_view kWideBlank = "\x81\x40";

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
static long long DaysFromCivil(long long y, long long m, long long d) {
    // Years are counted from March, which puts the leap day at the end of the year and lets one
    // formula serve all months. 2009/05/01 gives era 5, yoe 9, doy 61 and doe 3348, so 730485 +
    // 3348 - 719468 = 14365 days.
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reads exactly `n` digits at *pos; -1 when they are not there.
static long long Digits(std::string_view s, size_t* pos, size_t n) {
    // *pos moves only when all n digits are there, so a caller can try another width at the same
    // place.
    if (*pos + n > s.size())
        return -1;
    long long v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = s[*pos + i];
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    *pos += n;
    return v;
}

static bool Expect(std::string_view s, size_t* pos, char c) {
    if (*pos >= s.size() || s[*pos] != c)
        return false;
    (*pos)++;
    return true;
}

// "YYYY/MM/DD" or "YY/MM/DD" at *pos; -1 when unreadable.
static long long ReadDays(std::string_view s, size_t* pos) {
    size_t p = *pos;
    // Four digits are tried first, since two would also fit the start of a long year. "09/05/01"
    // fails at the slash, is read again as 9 and becomes 2009.
    long long y = Digits(s, &p, 4);
    if (y == -1) {
        p = *pos;
        y = Digits(s, &p, 2);
        if (y == -1)
            return -1;
        y += 2000;
    }
    if (!Expect(s, &p, '/'))
        return -1;
    long long m = Digits(s, &p, 2);
    if (m < 1 || m > 12 || !Expect(s, &p, '/'))
        return -1;
    long long d = Digits(s, &p, 2);
    if (d < 1 || d > 31)
        return -1;
    *pos = p;
    return DaysFromCivil(y, m, d);
}

// "HH:MM:SS" at *pos as seconds of the day; -1 when unreadable.
static long long ReadClock(std::string_view s, size_t* pos) {
    size_t p = *pos;
    long long h = Digits(s, &p, 2);
    if (h < 0 || h > 23 || !Expect(s, &p, ':'))
        return -1;
    long long m = Digits(s, &p, 2);
    if (m < 0 || m > 59 || !Expect(s, &p, ':'))
        return -1;
    long long sec = Digits(s, &p, 2);
    if (sec < 0 || sec > 60)
        return -1;
    *pos = p;
    return h * 3600 + m * 60 + sec;
}

long long ResDateSeconds(std::string_view date) {
    size_t p = 0;
    while (p < date.size() && date[p] == ' ')
        p++;
    long long days = ReadDays(date, &p);
    if (days == -1)
        return -1;
    // The weekday in brackets (Shift_JIS) lies between date and time.
    size_t blank = date.find(' ', p);
    if (blank == npos)
        return -1;
    // A Shift_JIS trail byte is 0x40 or above, so the blank found is a real one and not half of
    // the weekday. What follows the seconds, such as ".78", is not read.
    p = blank + 1;
    long long clock = ReadClock(date, &p);
    return clock == -1 ? -1 : days * 86400 + clock;
}

long long PostLogSeconds(std::string_view stamp) {
    size_t p = 0;
    long long days = ReadDays(stamp, &p);
    // The length test covers the half-day mark and the blank after it, so stamp[p + 2] below is
    // within the stamp.
    if (days == -1 || !Expect(stamp, &p, ' ') || p + 3 > stamp.size())
        return -1;
    std::string_view half = stamp.substr(p, 2);
    if ((half != "AM" && half != "PM") || stamp[p + 2] != ' ')
        return -1;
    p += 3;
    long long clock = ReadClock(stamp, &p);
    if (clock == -1 || clock >= 13 * 3600)
        return -1;
    // "%I" writes 12 for the hour after midnight and after noon.
    long long hour = clock / 3600;
    // AM 12:34:56 becomes 00:34:56, while PM 12:34:56 loses twelve hours here and gets them back
    // below. PM 01:00:00 becomes 46800.
    if (hour == 12)
        clock -= 12 * 3600;
    if (half == "PM")
        clock += 12 * 3600;
    return days * 86400 + clock;
}

static std::string_view TrimBlanks(std::string_view line) {
    for (;;) {
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        else if (line.substr(0, 2) == kWideBlank)
            line.remove_prefix(2);
        else
            break;
    }
    for (;;) {
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // A wide blank at the end: its lead byte 0x81 must start a character,
        // which holds when the byte before the pair is no lead byte of its own.
        else if (line.size() >= 2 && line.substr(line.size() - 2) == kWideBlank)
            line.remove_suffix(2);
        else
            break;
    }
    return line;
}

// The collected lines are views into noCr, which therefore stays unchanged until the result is
// built. Empty lines between text lines are kept.
std::string NormalizeMessage(std::string_view text) {
    std::vector<std::string_view> lines;
    std::string noCr;
    noCr.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            noCr.push_back(c);
    std::string_view rest = noCr;
    for (;;) {
        size_t lf = rest.find('\n');
        lines.push_back(TrimBlanks(rest.substr(0, lf)));
        if (lf == npos)
            break;
        rest.remove_prefix(lf + 1);
    }
    size_t first = 0, last = lines.size();
    while (first < last && lines[first].empty())
        first++;
    while (last > first && lines[last - 1].empty())
        last--;
    std::string out;
    for (size_t i = first; i < last; i++) {
        if (i > first)
            out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

// One record (its lines joined, line ends kept) into *post; false when unreadable.
static bool ParseRecord(std::string_view record, OwnPost* post) {
    // The caller passes only records that start with kMarker, so the cut is always in range.
    std::string_view r = record.substr(kMarker.size());
    size_t close = r.find(']');
    if (close == npos)
        return false;
    post->time = PostLogSeconds(r.substr(0, close));
    if (post->time == -1)
        return false;
    // The fields follow in the order the recorder writes them; the message is
    // the last and runs to the record's final "]".
    size_t from = r.find("[FROM=", close);
    // A field that is missing does not end the search: the next one is then looked for from the
    // last place known.
    size_t mail = r.find("][mail=", from == npos ? close : from);
    size_t msg = r.find("][MESSAGE=", mail == npos ? close : mail);
    if (msg == npos)
        return false;
    std::string_view message = r.substr(msg + 10);
    // The line ends go first so that the record's closing bracket is the last byte. Just one
    // bracket is taken off, so a message that itself ends in one keeps it.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.remove_suffix(1);
    if (!message.empty() && message.back() == ']')
        message.remove_suffix(1);
    post->message = NormalizeMessage(message);
    return !post->message.empty();
}

std::vector<OwnPost> ParsePostLog(std::string_view text) {
    std::vector<OwnPost> out;
    size_t start = npos;
    size_t pos = 0;
    // The loop also runs with pos at the end of the text, which is what closes the last record.
    while (pos <= text.size()) {
        const bool atEnd = pos == text.size();
        // pos stands only at line starts, so a marker inside a line does not split a record. Lines
        // before the first marker belong to no record and are dropped.
        if (atEnd || text.substr(pos, kMarker.size()) == kMarker) {
            if (start != npos) {
                OwnPost post;
                if (ParseRecord(text.substr(start, pos - start), &post))
                    out.push_back(std::move(post));
            }
            start = pos;
        }
        if (atEnd)
            break;
        size_t lf = text.find('\n', pos);
        pos = lf == npos ? text.size() : lf + 1;
    }
    return out;
}

void InitOwnPostMatcher(OwnPostMatcher* m, std::vector<OwnPost> posts) {
    m->posts = std::move(posts);
    m->claimed.assign(m->posts.size(), false);
}

bool MatchOwnPost(OwnPostMatcher* m, std::string_view date, std::string_view messageMarkup) {
    if (m->posts.empty())
        return false;
    const long long when = ResDateSeconds(date);
    if (when == -1)
        return false;
    std::string text;
    bool haveText = false;
    for (size_t i = 0; i < m->posts.size(); i++) {
        // With the record stamped 12:10:00, a res from 12:05:00 on can match. There is no limit on
        // how much later the res may be.
        if (m->claimed[i] || when + kOwnPostSlackSeconds < m->posts[i].time)
            continue;
        // The res text is worked out once, and only when some record passes the cheaper time test.
        if (!haveText) {
            text = NormalizeMessage(ResPlainText(messageMarkup));
            haveText = true;
        }
        if (text == m->posts[i].message) {
            // A second res with the same text needs a second record to match.
            m->claimed[i] = true;
            return true;
        }
    }
    return false;
}
