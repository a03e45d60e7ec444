// Res renderer; see res_renderer.h.
#include "archive/res_renderer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/config.h"
#include "base/http_message.h"
#include "base/text.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

static constexpr size_t npos = std::string_view::npos;
// A URL is linked only up to this many bytes.
static constexpr long kMaxUrlBytes = 2047;
// "ID:" and an ID of at most 9 characters.
static constexpr long kMaxIdToken = 12;
// The number text of a reply anchor is 1 to 9 characters.
static constexpr size_t kMaxAnchorNumber = 9;
// A plain-text anchor names res numbers of 1 to 4 digits; a list of them is
// read up to this many bytes of number text.
static constexpr size_t kMaxPlainDigits = 4;
static constexpr size_t kMaxPlainNumberText = 40;

static constexpr std::string_view kVideoOpen =
    "<a onmouseout=\"b2rPopup.mouseOut(event)\" "
    "onmouseover=\"b2rPopup.videoPopup.mouseOver(event)\" href=\"";
static constexpr std::string_view kImageOpen =
    "<a onmouseout=\"b2rPopup.mouseOut(event)\" "
    "onmouseover=\"b2rPopup.imagePopup.mouseOver(event)\" href=\"";
static constexpr std::string_view kResOpen = "<a onmouseout=\"b2rPopup.mouseOut(event)\" "
                                             "onmouseover=\"b2rPopup.resPopup.mouseOver(event)\" ";
static constexpr std::string_view kIdSpanOpen =
    "<span onmouseout=\"b2rPopup.mouseOut(event)\" "
    "onmouseover=\"b2rPopup.idPopup.mouseOver(event)\" class=\"resID\">";

void ClearResRecord(ResRecord* rec) {
    // The pass buffers are kept for the next res.
    rec->title.reset();
    rec->name.reset();
    rec->mail.reset();
    rec->date.reset();
    rec->beNumber.reset();
    rec->beSuffix.reset();
    rec->id.reset();
    rec->body.reset();
    rec->line.reset();
    rec->httpsPage = false;
    rec->lineScheme = true;
}

void ReleaseResRecord(ResRecord* rec) { *rec = ResRecord{}; }

// Splits the date-and-ID field into date, ID and Be fields.
static void SplitDateField(std::string_view field, ResRecord* rec) {
    size_t i = field.find("ID");
    if (i == npos) {
        // Boards without IDs: the whole field is the date, and the line is
        // still a res (with an empty ID).
        rec->date = field;
        rec->id = std::string_view();
        return;
    }
    rec->date = field.substr(0, i);
    size_t idStart = i + 3 <= field.size() ? i + 3 : field.size();
    // Only a "BE" after "ID:" ends the ID; one inside the date does not.
    size_t b = field.find("BE", idStart);
    if (b == npos) {
        rec->id = field.substr(idStart);
        return;
    }
    rec->id = field.substr(idStart, b - idStart);
    std::string_view be = b + 3 <= field.size() ? field.substr(b + 3) : std::string_view();
    size_t dash = be.find('-');
    if (dash == npos)
        return;
    rec->beNumber = be.substr(0, dash);
    rec->beSuffix = be.substr(dash + 1);
}

static bool LinksTo(std::string_view text, int firefox, bool httpsLinks, bool httpsPage,
                    std::string* out);
static bool IdsTo(std::string_view text, std::string* out);
static bool AnchorsTo(std::string_view text, int resNumber, int linkOut, std::string* out);
static bool PlainAnchorsTo(std::string_view text, int resNumber, int linkOut, int utf8,
                           std::string* out);

// What a message holds that a pass looks for first: without it the pass
// gives its text back as it is.
constexpr unsigned kHasScheme = 1;  // "://": pass 1 (every scheme has it)
constexpr unsigned kHasId = 2;      // "ID:": pass 2
constexpr unsigned kHasAnchor = 4;  // "<a": pass 3
constexpr unsigned kHasAll = kHasScheme | kHasId | kHasAnchor;

// The message through the passes; rec->body shows the result. A pass that
// finds nothing to do leaves the text as it was, so it is not copied; each pass writes into
// one of the record's two buffers, the one its input is not in. `has` is
// what the line's scan saw in the message (kHasAll: not looked at): a pass
// whose input is still the message is skipped when its mark is missing.
static void RenderBody(std::string_view field, int resNumber, int firefox, int linkOut, int options,
                       unsigned has, ResRecord* rec) {
    std::string_view cur = field;
    int next = 0;
    auto step = [&](bool changed) {
        if (changed) {
            cur = rec->passes[next];
            next ^= 1;
            has = kHasAll;  // a new text: each pass looks for itself
        }
    };
    // https URLs are linked once Kelmor serves the BBS over https.
    if (has & kHasScheme)
        step(LinksTo(cur, firefox, LeadingDecimal(gConfig.tlsIntercept) == 1, rec->httpsPage,
                     &rec->passes[next]));
    if (has & kHasId)
        step(IdsTo(cur, &rec->passes[next]));
    if (has & kHasAnchor)
        step(AnchorsTo(cur, resNumber, linkOut, &rec->passes[next]));
    if (options & kRenderPlainAnchors)
        step(PlainAnchorsTo(cur, resNumber, linkOut, (options & kRenderUtf8) ? 1 : 0,
                            &rec->passes[next]));
    // The message as the last pass left it: the field itself or a pass buffer.
    rec->body = cur;
}

// The LF that ends a line and its field separators ("<>"), as one scan of
// the line finds them, with what the message field (after the third
// separator) holds for RenderBody and whether the line holds a "://".
struct LineSeparators {
    size_t lf = npos;
    size_t first[4] = {npos, npos, npos, npos};  // the first four separators
    size_t last = npos;                          // the last one
    int count = 0;
    unsigned marks = kHasAll;  // the message's marks (kHasAll: not looked at)
    bool scheme = true;        // false: the line has no "://" before its LF
};

static bool gLineScan = true;
void UseResLineScan(bool on) { gLineScan = on; }

#if defined(__x86_64__) && defined(__GNUC__)
static bool HaveAvx2Scan() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// The line from `start`, 32 bytes at a time: LF, separators and the marks of
// the message together, in one pass over the line. False when the text ends
// before the line's LF is seen within whole blocks (the byte searches take
// that line).
__attribute__((target("avx2"))) static bool ScanLine(std::string_view text, size_t start,
                                                     LineSeparators* out) {
    const char* h = text.data();
    const size_t n = text.size();
    const __m256i lt = _mm256_set1_epi8('<'), gt = _mm256_set1_epi8('>');
    const __m256i lfv = _mm256_set1_epi8('\n');
    const __m256i colon = _mm256_set1_epi8(':'), slash = _mm256_set1_epi8('/');
    const __m256i bigI = _mm256_set1_epi8('I'), bigD = _mm256_set1_epi8('D');
    const __m256i smallA = _mm256_set1_epi8('a');
    size_t first[4] = {npos, npos, npos, npos};
    size_t last = npos;
    int count = 0;
    // The first place at or after the message's start where each mark starts
    // ("://", "ID:", "<a"); the message starts after the third separator.
    size_t message = npos;
    size_t atScheme = npos, atId = npos, atAnchor = npos;
    unsigned scheme = 0;  // "://" anywhere before the LF
    for (size_t i = start; i + 34 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + 2));
        const __m256i isLt = _mm256_cmpeq_epi8(a, lt);
        const unsigned lfs = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lfv)));
        // A separator or a mark never holds the LF: only those that start
        // before it belong to the line.
        const unsigned before = lfs != 0 ? (1u << __builtin_ctz(lfs)) - 1 : ~0u;
        unsigned seps =
            unsigned(_mm256_movemask_epi8(_mm256_and_si256(isLt, _mm256_cmpeq_epi8(b, gt)))) &
            before;
        const unsigned schemes =
            unsigned(_mm256_movemask_epi8(_mm256_and_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(a, colon), _mm256_cmpeq_epi8(b, slash)),
                _mm256_cmpeq_epi8(c, slash)))) &
            before;
        scheme |= schemes;
        if (seps != 0) {
            last = i + 31 - size_t(__builtin_clz(seps));
            // Only the first four are noted one by one; the rest are counted.
            while (seps != 0 && count < 4) {
                const size_t at = i + size_t(__builtin_ctz(seps));
                first[count] = at;
                if (count == 2)
                    message = at + 2;
                count++;
                seps &= seps - 1;
            }
            count += __builtin_popcount(seps);
        }
        if (message != npos && message < i + 32 &&
            (atScheme == npos || atId == npos || atAnchor == npos)) {
            const unsigned from = message > i ? ~0u << (message - i) : ~0u;
            const unsigned ids = unsigned(_mm256_movemask_epi8(_mm256_and_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(a, bigI), _mm256_cmpeq_epi8(b, bigD)),
                _mm256_cmpeq_epi8(c, colon))));
            const unsigned anchors = unsigned(
                _mm256_movemask_epi8(_mm256_and_si256(isLt, _mm256_cmpeq_epi8(b, smallA))));
            if (atScheme == npos && (schemes & from) != 0)
                atScheme = i + size_t(__builtin_ctz(schemes & from));
            if (atId == npos && (ids & from) != 0)
                atId = i + size_t(__builtin_ctz(ids & from));
            if (atAnchor == npos && (anchors & from) != 0)
                atAnchor = i + size_t(__builtin_ctz(anchors & from));
        }
        if (lfs != 0) {
            out->lf = i + size_t(__builtin_ctz(lfs));
            for (int k = 0; k < 4; k++)
                out->first[k] = first[k];
            out->last = last;
            out->count = count;
            out->scheme = scheme != 0;
            // A mark counts when it ends inside the message, before the
            // fourth separator; the first one after the start decides.
            if (count >= 4) {
                const size_t end = first[3];
                out->marks = (atScheme != npos && atScheme + 3 <= end ? kHasScheme : 0u) |
                             (atId != npos && atId + 3 <= end ? kHasId : 0u) |
                             (atAnchor != npos && atAnchor + 2 <= end ? kHasAnchor : 0u);
            }
            return true;
        }
    }
    return false;
}
#endif

// The fields of the line [start, lf] at the separators found, as ParseResLine
// takes them; returns where the title starts.
static size_t TakeFields(std::string_view text, size_t start, const LineSeparators& seps,
                         int resNumber, int firefox, int linkOut, int options, ResRecord* rec) {
    size_t pos = start;
    const int shown = seps.count < 4 ? seps.count : 4;
    for (int index = 0; index < shown; index++) {
        const size_t sep = seps.first[index];
        std::string_view field = text.substr(pos, sep - pos);
        switch (index) {
        case 0:
            rec->name = field;
            break;
        case 1:
            rec->mail = field;
            break;
        case 2:
            SplitDateField(field, rec);
            break;
        default:
            RenderBody(field, resNumber, firefox, linkOut, options, seps.marks, rec);
            break;
        }
        pos = sep + 2;
    }
    if (seps.count > 4)
        pos = seps.last + 2;
    return pos;
}

// A field separator is looked for in at most this many bytes past the line's
// end: enough for the vector search to read whole blocks, and a line without
// separators costs no scan of the lines after it.
static constexpr size_t kSeparatorLookahead = 64;

long ParseResLine(std::string_view text, ResRecord* rec, long start, int resNumber, int firefox,
                  int linkOut, long rangeStart, int options) {
    if (start < 0 || size_t(start) >= text.size())
        return -1;
    const bool parse = resNumber == 1 || resNumber >= rangeStart;
    LineSeparators seps;
#if defined(__x86_64__) && defined(__GNUC__)
    const bool scanned =
        parse && gLineScan && HaveAvx2Scan() && ScanLine(text, size_t(start), &seps);
#else
    const bool scanned = false;
#endif
    if (!scanned) {
        seps = LineSeparators{};  // a scan that gave up may have noted some
        const void* lfAt = std::memchr(text.data() + start, '\n', text.size() - size_t(start));
        if (lfAt == nullptr)
            return -1;
        seps.lf = size_t(static_cast<const char*>(lfAt) - text.data());
    }
    const size_t lf = seps.lf;
    if (!parse)
        return long(lf);
    ClearResRecord(rec);
    rec->line = text.substr(size_t(start), lf + 1 - size_t(start));
    rec->httpsPage = (options & kRenderHttpsPage) != 0;
    rec->lineScheme = seps.scheme;
    if (!scanned) {
        // A separator never holds the LF, so one found before it is this line's.
        const std::string_view hay =
            text.substr(0, std::min(text.size(), lf + kSeparatorLookahead));
        for (size_t at = FindBytes(hay, "<>", size_t(start)); at != npos && at < lf;
             at = FindBytes(hay, "<>", at + 2)) {
            if (seps.count < 4)
                seps.first[seps.count] = at;
            seps.last = at;
            seps.count++;
        }
    }
    const size_t pos =
        TakeFields(text, size_t(start), seps, resNumber, firefox, linkOut, options, rec);
    if (pos <= lf)
        rec->title = text.substr(pos, lf + 1 - pos);
    return long(lf);
}

long UrlTokenLength(std::string_view text, long start) {
    if (start < 0)
        return -1;
    for (size_t i = size_t(start); i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '<' || c == '"' || c == '[' || c == ']' || IsSjisLead(c))
            return long(i - size_t(start));
    }
    return -1;
}

static bool IsImageUrl(std::string_view u) {
    static constexpr std::string_view kFour[] = {".JPG", ".PNG", ".GIF", ".BMP"};
    if (u.size() >= 4)
        for (std::string_view ext : kFour)
            if (EqualsNoCase(u.substr(u.size() - 4), ext))
                return true;
    return u.size() >= 5 && EqualsNoCase(u.substr(u.size() - 5), ".JPEG");
}

// The first `needle` at or after `from`, remembered in *cached: the rest only
// moves forward, so a hit that still lies ahead stays the first one. Without
// this a long message with many links would be scanned once per link.
static size_t NextHit(std::string_view text, std::string_view needle, size_t from, size_t* cached) {
    if (*cached == npos || *cached < from)
        *cached = FindBytes(text, needle, from);
    return *cached;
}

std::string RenderResLinks(std::string_view text, int firefox, bool httpsLinks, bool httpsPage) {
    std::string out;
    return LinksTo(text, firefox, httpsLinks, httpsPage, &out) ? out : std::string(text);
}

// Pass 1 into *out; false (and *out untouched) when the text holds no URL,
// so that the pass would give it back as it is: every scheme has "://".
static bool LinksTo(std::string_view text, int firefox, bool httpsLinks, bool httpsPage,
                    std::string* outp) {
    size_t colon = FindBytes(text, "://");  // see NextHit
    if (colon == npos)
        return false;
    std::string& out = *outp;
    out.clear();
    const std::string_view linkTail = firefox == 1 ? std::string_view("\" class=\"outLink\">")
                                                   : std::string_view("\" target=\"_blank\">");
    const std::string& videoSuffix = gConfig.videoSuffix;
    out.reserve(text.size() + text.size() / 4);
    size_t pos = 0;                          // the rest still to scan starts here
    size_t scanFrom = npos, scanEnd = npos;  // last token measured: start, end byte
    for (;;) {
        // The first URL at or after pos. Every form ("http://", "sssp://",
        // "ttp://" and, when asked, "https://" and "ttps://") ends in "://",
        // so one search finds them: at a "://" the form that starts first
        // there is the one, and one of an earlier "://" starts before any of
        // a later one.
        size_t k = npos;
        bool sssp = false, missingH = false, secure = false;
        auto before = [&](size_t c, std::string_view form) {
            return c >= pos + form.size() && text.compare(c - form.size(), form.size(), form) == 0;
        };
        for (size_t c = NextHit(text, "://", pos, &colon); c != npos;
             c = NextHit(text, "://", c + 1, &colon)) {
            if (httpsLinks && before(c, "https")) {
                k = c - 5;
                secure = true;
            } else if (before(c, "http")) {
                k = c - 4;
            } else if (before(c, "sssp")) {
                k = c - 4;
                sssp = true;
            } else if (httpsLinks && before(c, "ttps")) {
                k = c - 4;
                missingH = true;
                secure = true;
            } else if (before(c, "ttp")) {
                k = c - 3;
                missingH = true;
            } else {
                continue;
            }
            break;
        }
        if (k == npos) {
            out.append(text.substr(pos));
            return true;
        }
        // URL starts inside one long token all end at the same byte: measure
        // it once, or a text of schemes without a blank is scanned per scheme.
        size_t from = k + 1;
        if (!(scanFrom != npos && from >= scanFrom && (scanEnd == npos || from <= scanEnd))) {
            long n = UrlTokenLength(text, long(from));
            scanFrom = from;
            scanEnd = n == -1 ? npos : from + size_t(n);
        }
        long token = scanEnd == npos ? -1 : long(scanEnd - from);
        long j = token == -1 ? 0 : token + 1;
        if (j < 2 || j > kMaxUrlBytes) {
            size_t scheme = (missingH ? 6 : 7) + (secure ? 1 : 0);
            out.append(text.substr(pos, k + scheme - pos));
            pos = k + scheme;
            continue;
        }
        out.append(text.substr(pos, k - pos));
        std::string_view u = text.substr(k, size_t(j));
        pos = k + size_t(j);
        const std::string_view h1 = missingH ? std::string_view("h") : std::string_view();
        // The video host must stand near the start: the same window after the
        // scheme for every form.
        size_t videoWindow = (missingH ? 22 : 23) + (secure ? 1 : 0);
        if (j > long(22 + (secure ? 1 : 0)) && !videoSuffix.empty() &&
            u.substr(0, videoWindow).find(videoSuffix) != npos) {
            out.append(kVideoOpen).append(h1).append(u).append(linkTail).append(u).append("</a>");
            continue;
        }
        if (j > 5 && sssp) {
            out.append(httpsPage ? "<img src=\"https" : "<img src=\"http");
            out.append(u.substr(4)).append("\">");
            continue;
        }
        if (j > 5 && IsImageUrl(u)) {
            out.append(kImageOpen).append(h1).append(u).append(linkTail).append(u).append("</a>");
            continue;
        }
        out.append("<a href=\"").append(h1).append(u).append("\" target=\"_blank\">");
        out.append(u).append("</a>");
    }
}

std::string RenderResIds(std::string_view text) {
    std::string out;
    return IdsTo(text, &out) ? out : std::string(text);
}

// Pass 2 into *out; false when the text has no "ID:" (it would stay as it is).
static bool IdsTo(std::string_view text, std::string* outp) {
    size_t p = FindBytes(text, "ID:");
    if (p == npos)
        return false;
    std::string& out = *outp;
    out.clear();
    out.reserve(text.size() + text.size() / 4);
    std::string_view r = text;
    for (;;) {
        if (p == npos) {
            out.append(r);
            return true;
        }
        long token = UrlTokenLength(r, long(p) + 1);
        if (token == -1 || token + 1 > kMaxIdToken) {
            out.append(r);
            return true;
        }
        size_t j = size_t(token) + 1;
        std::string_view id = r.substr(p + 3, j - 3);
        out.append(r.substr(0, p));
        out.append(kIdSpanOpen).append("<span class=\"id_").append(id);
        out.append("\">ID:</span></span>").append(id);
        r = r.substr(p + j);
        p = FindBytes(r, "ID:");
    }
}

std::string RenderResAnchors(std::string_view text, int resNumber, int linkOut) {
    std::string out;
    return AnchorsTo(text, resNumber, linkOut, &out) ? out : std::string(text);
}

// Pass 3 into *out; false when the text has no "<a" (it would stay as it is).
static bool AnchorsTo(std::string_view text, int resNumber, int linkOut, std::string* outp) {
    size_t a = FindBytes(text, "<a");
    if (a == npos)
        return false;
    std::string& out = *outp;
    out.clear();
    out.reserve(text.size() + text.size() / 2);
    std::string_view r = text;
    for (bool first = true;; first = false) {
        if (!first)
            a = FindBytes(r, "<a");
        size_t c = a == npos ? npos : FindBytes(r, "</a>", a + 2);
        if (a == npos || c == npos) {
            out.append(r);
            return true;
        }
        size_t end = c + 4;
        // Pop-up links of the first pass, and anchors rewritten already.
        if (c - a - 1 > 14 && EqualsNoCase(r.substr(a, 14), "<a onmouseout=")) {
            out.append(r.substr(0, end));
            r = r.substr(end);
            continue;
        }
        // The anchor's number follows the first "&gt;&gt;" after its "<a";
        // one at or past its "</a>" is no number of it (the anchor stays as
        // it is), so the search ends there.
        size_t g = FindBytes(r.substr(0, c), "&gt;&gt;", a + 2);
        if (g == npos || g + 8 >= c || c - (g + 8) > kMaxAnchorNumber) {
            out.append(r.substr(0, end));
            r = r.substr(end);
            continue;
        }
        std::string_view number = r.substr(g + 8, c - (g + 8));
        out.append(r.substr(0, a));
        out.append(kResOpen);
        if (linkOut != 0) {
            out.append("href=\"").append(number).append("\" target=\"_blank\">&gt;&gt;");
        } else {
            out.append("href=\"#res").append(std::to_string(resNumber));
            out.append("\" class=\"resPointer\">&gt;&gt;");
        }
        out.append(number).append("</a>");
        r = r.substr(end);
    }
}

// The opening of a pop-up anchor, as pass 3 writes it, up to the link text.
static void AppendResAnchorOpen(std::string* out, std::string_view number, int resNumber,
                                int linkOut) {
    out->append(kResOpen);
    if (linkOut != 0) {
        out->append("href=\"").append(number).append("\" target=\"_blank\">");
    } else {
        out->append("href=\"#res").append(std::to_string(resNumber));
        out->append("\" class=\"resPointer\">");
    }
}

static size_t DigitRun(std::string_view text, size_t pos) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        end++;
    return end - pos;
}

// One number of a plain anchor: 1 to 4 digits, optionally "-" and another;
// 0 when there is none. Five or more digits are no res number.
static size_t PlainAnchorPiece(std::string_view text, size_t pos) {
    size_t d = DigitRun(text, pos);
    if (d == 0 || d > kMaxPlainDigits)
        return 0;
    size_t end = pos + d;
    if (end < text.size() && text[end] == '-') {
        size_t m = DigitRun(text, end + 1);
        if (m >= 1 && m <= kMaxPlainDigits)
            end += 1 + m;
    }
    return end - pos;
}

// The number text of a plain anchor at `pos`: pieces joined by ",". A
// separator not followed by a sound number stays outside the anchor.
static size_t PlainAnchorNumber(std::string_view text, size_t pos) {
    size_t first = PlainAnchorPiece(text, pos);
    if (first == 0)
        return 0;
    size_t end = pos + first;
    while (end < text.size() && text[end] == ',' && end - pos < kMaxPlainNumberText) {
        size_t next = PlainAnchorPiece(text, end + 1);
        if (next == 0 || end + 1 + next - pos > kMaxPlainNumberText)
            break;
        end += 1 + next;
    }
    return end - pos;
}

// The length of the anchor mark at `pos` ("&gt;&gt;" or the full-width pair
// in the text's encoding), or 0.
static size_t PlainAnchorMark(std::string_view text, size_t pos, int utf8) {
    // ＞＞ in Shift_JIS and in UTF-8.
    static constexpr std::string_view kWideSjis = "\x81\x84\x81\x84";
    static constexpr std::string_view kWideUtf8 = "\xef\xbc\x9e\xef\xbc\x9e";
    std::string_view rest = text.substr(pos);
    if (rest.substr(0, 8) == "&gt;&gt;")
        return 8;
    std::string_view wide = utf8 == 1 ? kWideUtf8 : kWideSjis;
    if (rest.substr(0, wide.size()) == wide)
        return wide.size();
    return 0;
}

// True for "<a" followed by a blank or ">" (an anchor's start tag), false
// for other tags such as "<abbr>".
static bool IsAnchorTag(std::string_view tag, bool closing) {
    std::string_view name = closing ? std::string_view("</a") : std::string_view("<a");
    if (tag.size() <= name.size() || !EqualsNoCase(tag.substr(0, name.size()), name))
        return false;
    char next = tag[name.size()];
    return next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

std::string RenderPlainAnchors(std::string_view text, int resNumber, int linkOut, int utf8) {
    std::string out;
    return PlainAnchorsTo(text, resNumber, linkOut, utf8, &out) ? out : std::string(text);
}

// Pass 4 into *out; false when no anchor was found (the text stays as it is).
static bool PlainAnchorsTo(std::string_view text, int resNumber, int linkOut, int utf8,
                           std::string* outp) {
    std::string& out = *outp;
    size_t copied = 0;  // text before this offset is in out already
    size_t i = 0;
    bool inAnchor = false;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '<') {
            size_t close = text.find('>', i + 1);
            if (close == npos)
                break;  // an unclosed tag: the rest is markup, not text
            std::string_view tag = text.substr(i, close + 1 - i);
            if (IsAnchorTag(tag, false))
                inAnchor = true;
            else if (IsAnchorTag(tag, true))
                inAnchor = false;
            i = close + 1;
            continue;
        }
        // Anchors already inside an anchor element belong to pass 3.
        if (!inAnchor) {
            size_t mark = PlainAnchorMark(text, i, utf8);
            size_t number = mark == 0 ? 0 : PlainAnchorNumber(text, i + mark);
            if (number > 0) {
                if (copied == 0) {
                    out.clear();
                    out.reserve(text.size() + text.size() / 2);
                }
                out.append(text.substr(copied, i - copied));
                AppendResAnchorOpen(&out, text.substr(i + mark, number), resNumber, linkOut);
                out.append(text.substr(i, mark + number)).append("</a>");
                i += mark + number;
                copied = i;
                continue;
            }
        }
        // A Shift_JIS trail byte is never the start of a mark.
        i += (utf8 != 1 && IsSjisLead(c) && i + 1 < text.size()) ? 2 : 1;
    }
    if (copied == 0)
        return false;
    out.append(text.substr(copied));
    return true;
}

static std::string_view FieldText(const std::optional<std::string_view>& f) {
    return f ? *f : std::string_view();
}

std::string RenderResBlock(const ResRecord& rec, int resNumber, std::string_view stem) {
    std::string b;
    b.reserve(600 + FieldText(rec.body).size());
    AppendResBlock(&b, rec, resNumber, stem);
    return b;
}

static inline char* CopyPiece(char* w, std::string_view piece) {
    if (!piece.empty())
        std::memcpy(w, piece.data(), piece.size());
    return w + piece.size();
}

// The pieces appended to *out with one growth of its size, each copied
// straight into place: a block is some twenty pieces, and an append each
// costs more than their bytes.
template <class... Pieces>
__attribute__((always_inline)) static inline void AppendPieces(std::string* out,
                                                               const Pieces&... pieces) {
    const size_t at = out->size();
    out->resize(at + (std::string_view(pieces).size() + ...));
    char* w = out->data() + at;
    ((w = CopyPiece(w, std::string_view(pieces))), ...);
}

void AppendResBlock(std::string* out, const ResRecord& rec, int resNumber, std::string_view stem,
                    std::string_view containerClass) {
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, resNumber);
    (void)ec;
    const std::string_view n(digits, size_t(end - digits));
    const std::string_view id = FieldText(rec.id);
    static constexpr std::string_view kOpen = "<dl id=\"res";
    static constexpr std::string_view kClass = "\" class=\"";
    static constexpr std::string_view kHeader =
        "\"><dt class=\"resHeader\"><span class=\"resNumber\">";
    static constexpr std::string_view kName = "</span>&nbsp;<span class=\"resName\"><b>";
    static constexpr std::string_view kMail = "</b></span>&nbsp;[<span class=\"resMail\">";
    static constexpr std::string_view kDate = "</span>]&nbsp;Date:<span class=\"resDate\">";
    static constexpr std::string_view kId =
        "</span>&nbsp;<span onmouseout=\"b2rPopup.mouseOut(event)\" "
        "onmouseover=\"b2rPopup.idPopup.mouseOver(event)\" class=\"resID\"><span class=\"id_";
    static_assert(kId.substr(13, kIdSpanOpen.size()) == kIdSpanOpen);
    static constexpr std::string_view kIdText = "\">ID:</span></span>";
    static constexpr std::string_view kBe = " &nbsp;Be:<span class=\"resBeID\">";
    static constexpr std::string_view kBody = "</span></dt><dd class=\"resBody\">";
    static constexpr std::string_view kClose = "</dd></dl>";
    AppendPieces(out, kOpen, n, kClass, containerClass, kHeader, n, kName, FieldText(rec.name),
                 kMail, FieldText(rec.mail), kDate, FieldText(rec.date), kId, id, kIdText, id, kBe);
    if (rec.beNumber) {
        std::string& b = *out;
        b.append(rec.httpsPage ? "<a href=\"https://" : "<a href=\"http://");
        b.append(gConfig.profileSite).append("/test/p.php?i=");
        b.append(*rec.beNumber).append("&amp;u=d:").append(stem).append("/").append(n);
        b.append("\">").append(*rec.beNumber).append("</a>").append(FieldText(rec.beSuffix));
    }
    AppendPieces(out, kBody, FieldText(rec.body), kClose);
}
