// Plain text of stored res; see plain_text.h.
#include "search/plain_text.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

static constexpr size_t npos = std::string_view::npos;
static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

namespace {

// One converter per thread: iconv keeps state and is not shared.
class SjisDecoder {
  public:
    SjisDecoder() : cd_(iconv_open("UTF-8", "CP932")) {}
    ~SjisDecoder() {
        if (cd_ != (iconv_t)-1)
            iconv_close(cd_);
    }
    SjisDecoder(const SjisDecoder&) = delete;
    SjisDecoder& operator=(const SjisDecoder&) = delete;

    std::string Decode(std::string_view in) {
        std::string out;
        if (cd_ == (iconv_t)-1) {
            // No converter in this C library: keep ASCII, mark the rest.
            for (unsigned char c : in)
                out.append(c < 0x80 ? std::string_view(reinterpret_cast<const char*>(&c), 1)
                                    : kReplacement);
            return out;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.resize(in.size() * 3 / 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t used = 0;
        while (srcLeft > 0) {
            if (out.size() - used < 16)
                out.resize(out.size() * 2);
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            const int err = errno;
            used = size_t(dst - out.data());
            if (rc != (size_t)-1)
                break;
            if (err == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ or EINVAL (a lead byte at the very end): one byte is lost,
            // the rest still counts.
            if (out.size() - used < kReplacement.size())
                out.resize(out.size() * 2);
            std::memcpy(out.data() + used, kReplacement.data(), kReplacement.size());
            used += kReplacement.size();
            src++;
            srcLeft--;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

  private:
    iconv_t cd_;
};

}  // namespace

std::string ShiftJisToUtf8(std::string_view sjis) {
    // ASCII, the common case for names, dates and IDs, needs no converter.
    bool ascii = true;
    for (unsigned char c : sjis)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii)
        return std::string(sjis);
    thread_local SjisDecoder decoder;
    return decoder.Decode(sjis);
}

static void AppendUtf8(std::string* out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out->append(kReplacement);
    } else if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xC0 | (cp >> 6)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xE0 | (cp >> 12)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (cp >> 18)));
        out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

struct NamedEntity {
    std::string_view name;
    unsigned long cp;
};
// The ones the BBS writes; others stay as text.
static constexpr NamedEntity kEntities[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},       {"quot", '"'},    {"apos", '\''},
    {"nbsp", 0xA0},     {"hearts", 0x2665}, {"copy", 0xA9},    {"reg", 0xAE},    {"yen", 0xA5},
    {"hellip", 0x2026}, {"middot", 0xB7},   {"times", 0xD7},   {"divide", 0xF7}, {"laquo", 0xAB},
    {"raquo", 0xBB},    {"spades", 0x2660}, {"clubs", 0x2663}, {"diams", 0x2666}};

// Decodes the entity at html[i] == '&'; returns the bytes it took, 0 when it
// is no entity we know.
static size_t DecodeEntity(std::string_view html, size_t i, std::string* out) {
    size_t semi = html.find(';', i + 1);
    if (semi == npos || semi - i > 10 || semi == i + 1)
        return 0;
    std::string_view name = html.substr(i + 1, semi - i - 1);
    if (name[0] == '#') {
        unsigned long cp = 0;
        size_t k = 1;
        int base = 10;
        if (k < name.size() && (name[k] == 'x' || name[k] == 'X')) {
            base = 16;
            k++;
        }
        if (k == name.size())
            return 0;
        for (; k < name.size(); k++) {
            char c = name[k];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return 0;
            cp = cp * base + d;
            if (cp > 0x10FFFF)
                cp = 0x110000;  // stays out of range
        }
        AppendUtf8(out, cp);
        return semi - i + 1;
    }
    for (const NamedEntity& e : kEntities)
        if (e.name == name) {
            AppendUtf8(out, e.cp);
            return semi - i + 1;
        }
    return 0;
}

static bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A tag begins "<" and a letter, "/" or "!"; any other "<" is text.
static bool IsLineBreakTag(std::string_view tag) {
    // tag is the text between "<" and ">".
    if (tag.size() < 2 || (tag[0] != 'b' && tag[0] != 'B') || (tag[1] != 'r' && tag[1] != 'R'))
        return false;
    return tag.size() == 2 || tag[2] == ' ' || tag[2] == '/';
}

static void TrimBlanksAtEnd(std::string* s) {
    while (!s->empty() && (s->back() == ' ' || s->back() == '\t'))
        s->pop_back();
}

std::string HtmlToPlainText(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool lineStart = true;  // drop blanks after a line end
    for (size_t i = 0; i < html.size();) {
        char c = html[i];
        if (c == '<' && i + 1 < html.size() &&
            (IsAsciiLetter(html[i + 1]) || html[i + 1] == '/' || html[i + 1] == '!')) {
            size_t close = html.find('>', i + 1);
            if (close == npos)
                break;  // a cut tag at the end shows nothing
            if (IsLineBreakTag(html.substr(i + 1, close - i - 1))) {
                TrimBlanksAtEnd(&out);
                out.push_back('\n');
                lineStart = true;
            }
            i = close + 1;
            continue;
        }
        if ((c == ' ' || c == '\t') && lineStart) {
            i++;
            continue;
        }
        lineStart = false;
        if (c == '&') {
            size_t took = DecodeEntity(html, i, &out);
            if (took > 0) {
                i += took;
                continue;
            }
        }
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        i++;
    }
    TrimBlanksAtEnd(&out);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
        TrimBlanksAtEnd(&out);
    }
    size_t lead = 0;
    while (lead < out.size() && out[lead] == '\n')
        lead++;
    out.erase(0, lead);
    return out;
}

// Reads up to `maxDigits` digits at text[*i]; -1 when there is none.
static long ReadNumber(std::string_view text, size_t* i, size_t maxDigits) {
    long v = 0;
    size_t n = 0;
    while (*i < text.size() && n < maxDigits && text[*i] >= '0' && text[*i] <= '9') {
        v = v * 10 + (text[*i] - '0');
        (*i)++;
        n++;
    }
    return n == 0 ? -1 : v;
}

long long DateSortKey(std::string_view date) {
    size_t i = 0;
    while (i < date.size() && date[i] == ' ')
        i++;
    long y = ReadNumber(date, &i, 4);
    if (y < 0 || i >= date.size() || date[i] != '/')
        return 0;
    i++;
    long m = ReadNumber(date, &i, 2);
    if (m < 1 || m > 12 || i >= date.size() || date[i] != '/')
        return 0;
    i++;
    long d = ReadNumber(date, &i, 2);
    if (d < 1 || d > 31)
        return 0;
    if (y < 100)
        y += y >= 70 ? 1900 : 2000;
    long long key = (y * 10000LL + m * 100 + d) * 1000000LL;
    size_t blank = date.find(' ', i);
    if (blank == npos)
        return key;
    i = blank + 1;
    long hh = ReadNumber(date, &i, 2);
    if (hh < 0 || hh > 23 || i >= date.size() || date[i] != ':')
        return key;
    i++;
    long mm = ReadNumber(date, &i, 2);
    if (mm < 0 || mm > 59)
        return key;
    long ss = 0;
    if (i < date.size() && date[i] == ':') {
        i++;
        ss = ReadNumber(date, &i, 2);
        if (ss < 0 || ss > 60)
            ss = 0;
    }
    return key + hh * 10000 + mm * 100 + ss;
}

static std::string TrimBlanks(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r'))
        b--;
    return std::string(s.substr(a, b - a));
}

// The date and ID of field 2, split as the res renderer splits them.
static void SplitDateId(std::string_view field, std::string_view* date, std::string_view* id) {
    size_t i = field.find("ID");
    if (i == npos) {
        *date = field;
        *id = std::string_view();
        return;
    }
    *date = field.substr(0, i);
    size_t idStart = i + 3 <= field.size() ? i + 3 : field.size();
    size_t b = field.find("BE", idStart);
    *id = field.substr(idStart, b == npos ? npos : b - idStart);
}

std::string ValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; k++)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && n == 3) {
            const unsigned char d = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        } else if (ok && n == 4) {
            const unsigned char d = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (!ok) {
            out += kReplacement;
            i++;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

void ScanStoredThread(std::string_view text, size_t offset, int nextNumber, ThreadScan* out,
                      bool utf8) {
    auto decode = [utf8](std::string_view bytes) {
        return utf8 ? ValidUtf8(bytes) : ShiftJisToUtf8(bytes);
    };
    out->res.clear();
    out->endOffset = offset;
    out->lastNumber = nextNumber - 1;
    int number = nextNumber;
    size_t start = offset;
    while (start < text.size() && number <= kMaxIndexedRes) {
        size_t lf = text.find('\n', start);
        if (lf == npos)
            break;
        // The stored-thread page stops at an empty first line; so do we.
        if (lf == 0)
            break;
        std::string_view line = text.substr(start, lf - start);
        std::string_view fields[4];
        size_t count = 0;
        size_t pos = 0;
        for (;;) {
            size_t sep = line.find("<>", pos);
            if (sep == npos)
                break;
            if (count < 4)
                fields[count] = line.substr(pos, sep - pos);
            count++;
            pos = sep + 2;
        }
        start = lf + 1;
        out->endOffset = start;
        if (count < 3)
            continue;  // no res: no number
        IndexedRes r;
        r.number = number;
        r.name = HtmlToPlainText(decode(fields[0]));
        std::string_view date, id;
        SplitDateId(fields[2], &date, &id);
        r.date = TrimBlanks(decode(date));
        r.id = TrimBlanks(decode(id));
        r.posted = DateSortKey(date);
        // With exactly three "<>" the message is empty and the rest is the title.
        if (count >= 4)
            r.text = HtmlToPlainText(decode(fields[3]));
        if (number == 1)
            out->title = HtmlToPlainText(decode(line.substr(pos)));
        out->res.push_back(std::move(r));
        out->lastNumber = number;
        number++;
    }
}
