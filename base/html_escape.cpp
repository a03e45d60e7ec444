// HTML escaping and the BBS markup allowlist; see html_escape.h.
#include "base/html_escape.h"

#include <array>

#include "base/config.h"
#include "base/http_message.h"

static constexpr size_t kMaxEntityNameBytes = 32;
static constexpr size_t kMaxEntityDigits = 8;
static constexpr size_t kMaxColorBytes = 32;

static bool IsSjisTrail(unsigned char c) {
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

static bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
static bool IsAsciiHex(char c) {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static bool IsTagSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Length of the well-formed entity at text[pos] ("&name;", "&#digits;",
// "&#xhex;"), or 0 when the "&" there opens none.
static size_t EntityLength(std::string_view text, size_t pos) {
    size_t i = pos + 1;
    const size_t n = text.size();
    if (i < n && text[i] == '#') {
        i++;
        bool hex = i < n && (text[i] == 'x' || text[i] == 'X');
        if (hex)
            i++;
        size_t start = i;
        while (i < n && i - start < kMaxEntityDigits &&
               (hex ? IsAsciiHex(text[i]) : IsAsciiDigit(text[i])))
            i++;
        if (i == start)
            return 0;
    } else {
        size_t start = i;
        if (i >= n || !IsAsciiAlpha(text[i]))
            return 0;
        while (i < n && i - start < kMaxEntityNameBytes &&
               (IsAsciiAlpha(text[i]) || IsAsciiDigit(text[i])))
            i++;
    }
    return i < n && text[i] == ';' ? i + 1 - pos : 0;
}

void AppendEscapedHtml(std::string* out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&':
            out->append("&amp;");
            break;
        case '<':
            out->append("&lt;");
            break;
        case '>':
            out->append("&gt;");
            break;
        case '"':
            out->append("&quot;");
            break;
        case '\'':
            out->append("&#39;");
            break;
        default:
            out->push_back(c);
        }
    }
}

void AppendEscapedHtmlText(std::string* out, std::string_view text) {
    for (char c : text) {
        if (c == '&')
            out->append("&amp;");
        else if (c == '<')
            out->append("&lt;");
        else if (c == '>')
            out->append("&gt;");
        else
            out->push_back(c);
    }
}

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscapedHtml(&out, text);
    return out;
}

// Escapes like AppendEscapedHtml but keeps well-formed entities; `quotes` says
// whether quote bytes are escaped too.
static void AppendKeepingEntities(std::string* out, std::string_view text, bool quotes) {
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '&') {
            size_t len = EntityLength(text, i);
            if (len > 0) {
                out->append(text.substr(i, len));
                i += len - 1;
            } else {
                out->append("&amp;");
            }
        } else if (c == '<') {
            out->append("&lt;");
        } else if (c == '>') {
            out->append("&gt;");
        } else if (quotes && c == '"') {
            out->append("&quot;");
        } else if (quotes && c == '\'') {
            out->append("&#39;");
        } else {
            out->push_back(c);
        }
    }
}

std::string EscapeHtmlKeepEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendKeepingEntities(&out, text, true);
    return out;
}

bool IsSafeHref(std::string_view href) {
    auto startsNoCase = [&](std::string_view prefix) {
        return href.size() >= prefix.size() && EqualsNoCase(href.substr(0, prefix.size()), prefix);
    };
    if (startsNoCase("http://") || startsNoCase("https://"))
        return true;
    // A scheme is whatever stands before a ":" ahead of the first "/", "?" or
    // "#"; an entity or a blank there could spell one that we cannot see.
    for (char c : href) {
        if (c == '/' || c == '?' || c == '#')
            return true;
        if (c == ':' || c == '&' || c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

namespace {

struct Attribute {
    std::string_view name;
    std::string_view value;
};

// One tag as scanned: its name, whether it closes, its attributes.
struct ScannedTag {
    bool closing = false;
    std::string_view name;
    std::array<Attribute, 16> attrs{};
    size_t attrCount = 0;
};

}  // namespace

// Scans the tag at markup[pos] ("<"). Returns the position past its ">", or 0
// when the text there is not a tag we can read plainly (it is then escaped).
static size_t ScanTag(std::string_view markup, size_t pos, ScannedTag* tag) {
    const size_t n = markup.size();
    size_t i = pos + 1;
    if (i < n && markup[i] == '/') {
        tag->closing = true;
        i++;
    }
    size_t nameStart = i;
    while (i < n && IsAsciiAlpha(markup[i]))
        i++;
    if (i == nameStart)
        return 0;
    tag->name = markup.substr(nameStart, i - nameStart);
    for (;;) {
        size_t spaceStart = i;
        while (i < n && IsTagSpace(markup[i]))
            i++;
        if (i >= n)
            return 0;
        if (markup[i] == '>')
            return i + 1;
        if (markup[i] == '/' && i + 1 < n && markup[i + 1] == '>' && !tag->closing)
            return i + 2;
        // Attributes stand apart from the name and from each other.
        if (i == spaceStart || tag->closing)
            return 0;
        size_t attrStart = i;
        while (i < n && !IsTagSpace(markup[i]) && markup[i] != '=' && markup[i] != '>' &&
               markup[i] != '/') {
            char c = markup[i];
            if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '-' && c != '_')
                return 0;
            i++;
        }
        if (i == attrStart)
            return 0;
        Attribute attr{markup.substr(attrStart, i - attrStart), std::string_view()};
        size_t afterName = i;
        while (i < n && IsTagSpace(markup[i]))
            i++;
        if (i < n && markup[i] == '=') {
            i++;
            while (i < n && IsTagSpace(markup[i]))
                i++;
            if (i >= n)
                return 0;
            if (markup[i] == '"' || markup[i] == '\'') {
                char quote = markup[i];
                size_t close = markup.find(quote, i + 1);
                if (close == std::string_view::npos)
                    return 0;
                attr.value = markup.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                size_t valueStart = i;
                while (i < n && !IsTagSpace(markup[i]) && markup[i] != '>') {
                    char c = markup[i];
                    if (c == '"' || c == '\'' || c == '<' || c == '=' || c == '`')
                        return 0;
                    i++;
                }
                attr.value = markup.substr(valueStart, i - valueStart);
            }
        } else {
            i = afterName;
        }
        if (tag->attrCount == tag->attrs.size())
            return 0;
        tag->attrs[tag->attrCount++] = attr;
    }
}

static std::string ReplaceColons(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':')
            out.append("&#58;");
        else
            out.push_back(c);
    }
    return out;
}

static bool IsSafeColor(std::string_view value) {
    if (value.empty() || value.size() > kMaxColorBytes)
        return false;
    for (char c : value)
        if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '#')
            return false;
    return true;
}

// Whether attribute `attr` of the allowed tag `tagName` (lower case) is kept.
static bool KeepAttribute(std::string_view tagName, const Attribute& attr) {
    if (tagName == "font")
        return EqualsNoCase(attr.name, "color") && IsSafeColor(attr.value);
    if (tagName == "a") {
        if (EqualsNoCase(attr.name, "href"))
            return IsSafeHref(attr.value);
        if (EqualsNoCase(attr.name, "target"))
            return EqualsNoCase(attr.value, "_blank");
    }
    return false;
}

// Writes the allowed form of `tag`, or returns false when the tag is not allowed.
static bool AppendAllowedTag(std::string* out, const ScannedTag& tag) {
    std::string lower;
    for (char c : tag.name)
        lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    const bool opener = lower == "br" || lower == "b" || lower == "i" || lower == "hr" ||
                        lower == "font" || lower == "a";
    const bool closer = lower == "b" || lower == "i" || lower == "font" || lower == "a";
    if (tag.closing ? !closer : !opener)
        return false;
    out->push_back('<');
    if (tag.closing)
        out->push_back('/');
    out->append(tag.name);
    for (size_t k = 0; k < tag.attrCount; k++) {
        const Attribute& attr = tag.attrs[k];
        bool seen = false;
        for (size_t j = 0; j < k; j++)
            seen = seen || EqualsNoCase(tag.attrs[j].name, attr.name);
        // A browser takes the first of two same-named attributes; so do we.
        if (seen || !KeepAttribute(lower, attr))
            continue;
        out->push_back(' ');
        out->append(attr.name);
        out->append("=\"");
        std::string value;
        AppendKeepingEntities(&value, attr.value, true);
        // The res renderer links every "http://" it sees, attribute values
        // included; a colon written as an entity reads the same to a browser
        // and leaves the renderer nothing to split the tag at.
        if (EqualsNoCase(attr.name, "href"))
            value = ReplaceColons(value);
        out->append(value);
        out->push_back('"');
    }
    out->push_back('>');
    return true;
}

std::string SanitizeBbsMarkup(std::string_view markup) {
    std::string out;
    out.reserve(markup.size() + markup.size() / 8);
    const size_t n = markup.size();
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(markup[i]);
        if (IsSjisLead(c) && i + 1 < n && IsSjisTrail(static_cast<unsigned char>(markup[i + 1]))) {
            out.append(markup.substr(i, 2));
            i++;
            continue;
        }
        if (c == '&') {
            size_t len = EntityLength(markup, i);
            if (len > 0) {
                out.append(markup.substr(i, len));
                i += len - 1;
            } else {
                out.append("&amp;");
            }
            continue;
        }
        if (c == '<') {
            ScannedTag tag;
            size_t end = ScanTag(markup, i, &tag);
            if (end > 0 && AppendAllowedTag(&out, tag)) {
                i = end - 1;
                continue;
            }
            out.append("&lt;");
            continue;
        }
        if (c == '>') {
            out.append("&gt;");
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string OwnPageHeaders(std::string_view serverAddress) {
    // The five pop-up handlers that the res renderer writes inline are the only
    // inline script allowed; everything else must come from the skin's files.
    std::string h = "Content-Security-Policy: script-src 'self' http://";
    h.append(serverAddress);
    h.append(":").append(std::to_string(gConfig.listenPort));
    h.append(" 'unsafe-hashes' "
             "'sha256-LirAujv9nssgOvBSp+Klqi8jvDkrK9kSOMtWoLucXc4=' "   // mouseOut
             "'sha256-e3/lzf1i2o0mFemVHv95/3yHhgJz2xh9Cws+ZnubEa4=' "   // videoPopup
             "'sha256-7P56AFKWyA8Hsg2sQN/uTVNKpmy4Yz1jmlaHol346A4=' "   // imagePopup
             "'sha256-+LSnfrLRUUJ0ca18DPtiu0d0QHk6PsVirUUMW37QafI=' "   // resPopup
             "'sha256-+Gw4llRh8N07HVjFfC6HV6uzjM62msnHM/3AjHkV2Ug='; "  // idPopup
             "object-src 'none'; base-uri 'none'\r\n"
             "X-Content-Type-Options: nosniff\r\n");
    return h;
}
