// The search page; see search_page.h.
#include "search/search_page.h"

#include "base/html_escape.h"
#include "search/page_text.h"

static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
// Counted in bytes after decoding and cleaning, so a replacement mark uses three of them.
static constexpr size_t kMaxFieldBytes = 256;
// Also bounds the arithmetic: with 50 hits a page, the last page's first number is 999 * 50 + 1 =
// 49951, far inside an int.
static constexpr int kMaxPage = 1000;

// Length of the UTF-8 sequence at s[i], 0 when it is not a valid one.
static size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned long cp;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. A
    // continuation byte without a lead (80 to BF) falls to the last branch and returns 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: a character cut off at the end of the view
    // would otherwise be read past it.
    if (i + n > s.size())
        return 0;
    // Every continuation byte adds six bits: E3 81 82 starts with cp = 3, becomes 0xC1 and then
    // 0x3042.
    for (size_t k = 1; k < n; k++) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (t & 0x3F);
    }
    // Rejects what the byte ranges alone let through: E0 80 AF decodes to 0x2F, which needs no
    // three bytes, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000. Two-byte forms
    // need no test, as C2 80 already gives 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Valid UTF-8 without control bytes (a tab or line end becomes a blank).
static std::string CleanUtf8(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = Utf8SequenceLength(s, i);
        if (n == 0) {
            // One bad byte costs one mark and the scan resumes at the very next byte, so valid
            // text behind it survives. A three-byte character that lost its last byte gives two
            // marks.
            out += kReplacement;
            i++;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Other control bytes vanish without a blank: "a", 01, "b" becomes "ab", while a CR LF
        // pair becomes two blanks.
        if (n == 1 && (c < 0x20 || c == 0x7F)) {
            if (c == '\t' || c == '\n' || c == '\r')
                out.push_back(' ');
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

// The -1 lets UrlDecode tell a real escape from a stray percent sign before it computes a byte.
static int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Works on bytes and may yield any of them, including zero or broken UTF-8, so ParseSearchTarget
// runs CleanUtf8 on the result. Cleaning first would miss whatever an escape such as "%FF" hides.
static std::string UrlDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            // Both digits must lie inside the view. "%4" at the end and "%zz" fail the test and
            // are copied as typed.
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
                   HexDigit(s[i + 2]) >= 0) {
            out.push_back(char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The inverse of UrlDecode: a blank becomes "+", so a literal plus has to become "%2B". "C++ a"
// gives "C%2B%2B+a".
static std::string UrlEncode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 7F; a signed char would index
    // kHex with a negative number.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so "%26" or "%3D" inside a value cannot break it up.
// Field names are compared undecoded, unknown ones are ignored, and the last of several equal
// names wins. On false, *query is left untouched.
bool ParseSearchTarget(std::string_view target, SearchQuery* query) {
    static constexpr std::string_view kPath = "/search";
    if (target.substr(0, kPath.size()) != kPath)
        return false;
    std::string_view rest = target.substr(kPath.size());
    // Keeps longer paths such as "/searching" from matching.
    if (!rest.empty() && rest[0] != '?')
        return false;
    *query = SearchQuery{};
    if (rest.empty())
        return true;
    rest.remove_prefix(1);
    // The fragment goes before the split; a "#" meant as text arrives as "%23" and is decoded
    // later.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        // Without a further "&", amp is npos and substr takes all that remains.
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view name = pair.substr(0, eq);
        std::string value = CleanUtf8(UrlDecode(pair.substr(eq + 1)));
        // Measured after cleaning, because a single bad byte grows to three there.
        if (value.size() > kMaxFieldBytes) {
            size_t cut = kMaxFieldBytes;
            // value[cut] is the first byte to be dropped. If it continues a character, cut moves
            // back to that character's lead: one that occupies bytes 255 to 257 is removed whole,
            // leaving 255 bytes.
            while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
                cut--;
            value.resize(cut);
        }
        std::string* field = nullptr;
        if (name == "q")
            field = &query->words;
        else if (name == "board")
            field = &query->board;
        else if (name == "id")
            field = &query->id;
        else if (name == "name")
            field = &query->name;
        else if (name == "from")
            field = &query->from;
        else if (name == "to")
            field = &query->to;
        // A value of blanks only ends up empty, the same as a form field left blank.
        if (field) {
            // Blanks around a filter are the form's, not the user's.
            size_t a = value.find_first_not_of(' ');
            size_t b = value.find_last_not_of(' ');
            *field = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
        } else if (name == "page") {
            // Reads leading digits only: "12x" is 12, while "x" and "0" end up as 1. The loop
            // stops once v passes kMaxPage, so v never exceeds 10009 and cannot overflow, however
            // many digits come.
            long v = 0;
            for (char c : value) {
                if (c < '0' || c > '9')
                    break;
                v = v * 10 + (c - '0');
                if (v > kMaxPage)
                    break;
            }
            query->page = int(v < 1 ? 1 : (v > kMaxPage ? kMaxPage : v));
        }
    }
    return true;
}

// Bytes of multi-byte characters lie outside A to Z and pass unchanged, so MatchAt can compare
// UTF-8 byte by byte.
static char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Length of the term that matches text at i, 0 when none does.
static size_t MatchAt(std::string_view text, size_t i, const std::vector<std::string>& terms) {
    size_t best = 0;
    for (const std::string& t : terms) {
        // Skipping terms no longer than the best so far makes the longest win, whatever their
        // order: "ab" and "abc" on "abcd" give 3. The last test keeps text[i + k] below in range.
        if (t.empty() || t.size() <= best || i + t.size() > text.size())
            continue;
        size_t k = 0;
        while (k < t.size() && LowerAscii(text[i + k]) == LowerAscii(t[k]))
            k++;
        if (k == t.size())
            best = t.size();
    }
    return best;
}

// Never 0, so loops that advance by it always end, even on invalid bytes.
static size_t CharLength(std::string_view s, size_t i) {
    size_t n = Utf8SequenceLength(s, i);
    return n == 0 ? 1 : n;
}

// Matches on the raw text and escapes afterwards, so a term like "amp" cannot hit the inside of an
// entity. The scan jumps behind a match, so marks never overlap: "aa" in "aaa" marks the first two
// letters only.
std::string HighlightTerms(std::string_view text, const std::vector<std::string>& terms) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t m = MatchAt(text, i, terms);
        if (m > 0) {
            out += "<mark>";
            AppendEscapedHtml(&out, text.substr(i, m));
            out += "</mark>";
            i += m;
            continue;
        }
        size_t n = CharLength(text, i);
        AppendEscapedHtml(&out, text.substr(i, n));
        i += n;
    }
    return out;
}

// kTotal includes the kBefore characters: a hit at character 100 of a long text shows characters
// 60 to 179.
std::string SnippetHtml(std::string_view text, const std::vector<std::string>& terms) {
    static constexpr size_t kBefore = 40, kTotal = 120;
    // All offsets below refer to this cleaned copy, not to `text`, whose length may differ.
    const std::string flat = CleanUtf8(text);
    size_t hit = std::string::npos;
    for (size_t i = 0; i < flat.size(); i += CharLength(flat, i))
        if (MatchAt(flat, i, terms) > 0) {
            hit = i;
            break;
        }
    size_t start = 0;
    if (hit != std::string::npos) {
        // Step back kBefore characters from the hit.
        start = hit;
        // Each round goes one byte back and then over continuation bytes to the lead byte, so it
        // counts characters, not bytes. A hit nearer than kBefore to the beginning stops at 0.
        for (size_t n = 0; n < kBefore && start > 0; n++) {
            start--;
            while (start > 0 && (static_cast<unsigned char>(flat[start]) & 0xC0) == 0x80)
                start--;
        }
    }
    size_t end = start;
    for (size_t n = 0; n < kTotal && end < flat.size(); n++)
        end += CharLength(flat, end);
    std::string out;
    if (start > 0)
        out += kSearchEllipsis;
    // Cutting comes before highlighting, so no tag or entity is split. A term that runs across the
    // cut stays unmarked.
    out += HighlightTerms(std::string_view(flat).substr(start, end - start), terms);
    if (end < flat.size())
        out += kSearchEllipsis;
    return out;
}

static const char* kStyle =
    "<style>body{font-family:sans-serif;margin:1em}"
    "form.searchForm input{margin:0 .5em .3em 0}"
    "ol.searchHits li{margin-bottom:.8em}"
    ".hitHead{font-size:90%}.hitText{display:block;margin-top:.2em}"
    "mark{background:#ff6;color:#000}"
    "@media (prefers-color-scheme:dark){body{background:#111;color:#ddd}a{color:#8cf}}"
    "</style>";

// Only `value` is escaped, as it comes from the request; label, name and type go in as given and
// must be fixed text.
static void AppendInput(std::string* page, std::string_view label, const char* name,
                        const char* type, const std::string& value, int size) {
    if (!label.empty())
        page->append(label).append(" ");
    page->append("<input type=\"").append(type).append("\" name=\"").append(name);
    page->append("\" size=\"").append(std::to_string(size)).append("\" value=\"");
    AppendEscapedHtml(page, value);
    page->append("\">");
}

// "/search?..." for the query at `page`, every field encoded.
static std::string PageLink(const SearchQuery& q, int page) {
    // Written even when empty, so that every later field can start with "&".
    std::string link = "/search?q=" + UrlEncode(q.words);
    // These names must stay equal to those ParseSearchTarget compares with, or a filter is lost on
    // turning the page.
    const std::pair<const char*, const std::string*> fields[] = {
        {"board", &q.board}, {"id", &q.id}, {"name", &q.name}, {"from", &q.from}, {"to", &q.to}};
    for (const auto& f : fields)
        if (!f.second->empty())
            link.append("&").append(f.first).append("=").append(UrlEncode(*f.second));
    if (page > 1)
        link.append("&page=").append(std::to_string(page));
    return link;
}

// Writes the head, then the form filled with the current query, then either one note or the hit
// list with its page links.
std::string BuildSearchPage(const SearchQuery& query, const SearchResults* results) {
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"UTF-8\">";
    page += "<meta name=\"viewport\" content=\"width=device-width\">";
    page.append("<title>").append(kSearchTitle);
    if (!query.words.empty()) {
        page += ": ";
        AppendEscapedHtml(&page, query.words);
    }
    page += "</title>";
    page += kStyle;
    page += "</head><body>\n";
    page.append("<h1>").append(kSearchTitle).append("</h1>\n");
    // The GET form puts its fields into the address, where ParseSearchTarget reads them, so the
    // input names below must match the parser's.
    page += "<form class=\"searchForm\" method=\"get\" action=\"/search\" "
            "accept-charset=\"UTF-8\">";
    AppendInput(&page, "", "q", "search", query.words, 40);
    page.append("<button type=\"submit\">").append(kSearchButton).append("</button><br>");
    AppendInput(&page, kSearchBoard, "board", "text", query.board, 10);
    AppendInput(&page, "ID", "id", "text", query.id, 10);
    AppendInput(&page, kSearchName, "name", "text", query.name, 12);
    AppendInput(&page, kSearchDates, "from", "date", query.from, 10);
    page += "- ";
    AppendInput(&page, "", "to", "date", query.to, 10);
    page += "</form>\n";

    if (results) {
        std::vector<std::string> terms;
        // Split once and used for both titles and snippets.
        SplitSearchTerms(query.words, &terms);
        if (results->status == 1) {
            page.append("<p class=\"searchNote\">").append(kSearchNotReady).append("</p>\n");
        } else if (results->status == -1) {
            page.append("<p class=\"searchNote\">").append(kSearchBroken).append("</p>\n");
        } else if (results->hits.empty()) {
            page.append("<p class=\"searchNote\">").append(kSearchNone).append("</p>\n");
        } else {
            // At 50 hits a page, page 3 starts at 101. The list's start attribute takes the same
            // number, so numbering runs on across pages.
            const int first = (query.page - 1) * kHitsPerPage + 1;
            page.append("<p class=\"searchInfo\">").append(std::to_string(first));
            page.append(kSearchHitsFrom).append("</p>\n");
            if (results->usedFallback)
                page.append("<p class=\"searchNote\">").append(kSearchShortNote).append("</p>\n");
            page.append("<ol class=\"searchHits\" start=\"").append(std::to_string(first));
            page += "\">\n";
            for (const SearchHit& h : results->hits) {
                const std::string href = "/wlog/" + h.client + "/" + h.host + "/" + h.board + "/" +
                                         h.key + ".dat#res" + std::to_string(h.number);
                page += "<li><a href=\"";
                AppendEscapedHtml(&page, href);
                page += "\">";
                page += HighlightTerms(CleanUtf8(h.title), terms);
                page += "</a> <span class=\"hitHead\">[";
                AppendEscapedHtml(&page, h.board);
                page.append("] <span class=\"resNumber\">").append(std::to_string(h.number));
                page += "</span> <span class=\"resName\">";
                AppendEscapedHtml(&page, CleanUtf8(h.name));
                page += "</span> <span class=\"resDate\">";
                AppendEscapedHtml(&page, CleanUtf8(h.date));
                page += "</span>";
                if (!h.id.empty()) {
                    page += " <span class=\"resID\">ID:";
                    AppendEscapedHtml(&page, CleanUtf8(h.id));
                    page += "</span>";
                }
                page += "</span><span class=\"hitText\">";
                // SnippetHtml cleans and escapes by itself; escaping its result again would show
                // the mark tags as text.
                page += SnippetHtml(h.text, terms);
                page += "</span></li>\n";
            }
            page += "</ol>\n";
            if (query.page > 1 || results->more) {
                page += "<p class=\"searchPages\">";
                if (query.page > 1) {
                    page += "<a rel=\"prev\" href=\"";
                    // The link has "&" between its fields, hence the escaping for the attribute.
                    AppendEscapedHtml(&page, PageLink(query, query.page - 1));
                    page.append("\">").append(kSearchPrev).append("</a> ");
                }
                if (results->more) {
                    page += "<a rel=\"next\" href=\"";
                    AppendEscapedHtml(&page, PageLink(query, query.page + 1));
                    page.append("\">").append(kSearchNext).append("</a>");
                }
                page += "</p>\n";
            }
        }
    }
    page += "</body></html>\n";
    return page;
}

// Content-Length counts the page's bytes, not its characters. The lines from OwnPageHeaders must
// bring their own line ends, since the "\r\n" after them is the empty line that closes the head.
std::string SearchAnswer(std::string_view page, std::string_view serverAddress) {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                         "\r\nContent-Type: text/html; charset=UTF-8\r\n" +
                         OwnPageHeaders(serverAddress) + "\r\n";
    answer += page;
    return answer;
}
