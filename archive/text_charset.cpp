// Character set of a dat; see text_charset.h.
#include "archive/text_charset.h"

// Decides whether a dat is UTF-8 or Shift_JIS and rewrites the charset names in a page head to
// match. DatIsUtf8 asks the reply's header first, then the configured board list, and judges the
// bytes only when neither says UTF-8. That last test combines two strict validators, since the
// same bytes can be well formed in both encodings. Nothing here keeps state between calls.
static constexpr size_t npos = std::string_view::npos;

// Plain ASCII and empty text pass too, so a true result alone does not show that the text needs
// UTF-8; DatIsUtf8 pairs it with HasHighByte. A character cut off at the end fails the whole text.
bool IsUtf8Text(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which take
        // one byte.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The narrowed second byte refuses overlong forms after 0xE0 and 0xF0, surrogates
            // (U+D800 up) after 0xED, and values above U+10FFFF after 0xF4.
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        // Keeps the reads of text[i + 1] and text[i + k] inside the text.
        if (n - i < len)
            return false;
        unsigned char second = static_cast<unsigned char>(text[i + 1]);
        if (second < lo || second > hi)
            return false;
        for (size_t k = 2; k < len; k++) {
            unsigned char t = static_cast<unsigned char>(text[i + k]);
            if (t < 0x80 || t > 0xBF)
                return false;
        }
        i += len;
    }
    return true;
}

// Lead bytes of the rows that code page 932 assigns (0x85, 0x86, 0xEB to
// 0xEC and 0xEF to 0xF9 are empty or for the user's own characters).
static bool IsAssignedSjisLead(unsigned char c) {
    return (c >= 0x81 && c <= 0x84) || (c >= 0x87 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEA) ||
           (c >= 0xED && c <= 0xEE) || (c >= 0xFA && c <= 0xFC);
}

bool IsShiftJisText(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII and the half-width katakana are single bytes; anything else must lead a pair.
        if (c < 0x80 || (c >= 0xA1 && c <= 0xDF)) {
            i++;
            continue;
        }
        if (!IsAssignedSjisLead(c) || i + 1 >= n)
            return false;
        unsigned char t = static_cast<unsigned char>(text[i + 1]);
        if (t < 0x40 || t == 0x7F || t > 0xFC)
            return false;
        i += 2;
    }
    return true;
}

bool CharsetIsUtf8(std::string_view contentType) {
    size_t at = FindNoCase(contentType, "charset=");
    if (at == npos)
        return false;
    std::string_view value = contentType.substr(at + 8);
    if (!value.empty() && value[0] == '"')
        value.remove_prefix(1);
    size_t end = value.find_first_of("\"; \t");
    value = value.substr(0, end);
    return EqualsNoCase(value, "utf-8") || EqualsNoCase(value, "utf8");
}

// An entry starting with a dot matches by suffix: ".example.net" takes "a.example.net" but not
// "example.net" itself, which is shorter than the entry. Other entries must equal the host,
// ignoring case.
bool HostInList(std::string_view list, std::string_view host) {
    if (host.empty())
        return false;
    size_t pos = 0;
    // pos may equal the size, after a trailing comma or with an empty list; the name is then empty
    // and is skipped.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string_view name = list.substr(pos, comma == npos ? npos : comma - pos);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r'))
            name.remove_suffix(1);
        if (!name.empty()) {
            if (EqualsNoCase(name, host))
                return true;
            if (name[0] == '.' && host.size() > name.size() &&
                EqualsNoCase(host.substr(host.size() - name.size()), name))
                return true;
        }
        if (comma == npos)
            break;
        pos = comma + 1;
    }
    return false;
}

static bool HasHighByte(std::string_view text) {
    // In blocks without an early exit, which the compiler turns into vector
    // code: a board page or a dat of plain ASCII is read whole on every
    // request, a byte at a time that was a tenth of a cached thread list.
    constexpr size_t kBlock = 64;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        unsigned char any = 0;
        // OR keeps bit 7 once any byte has it, so one comparison per block is enough.
        for (size_t k = 0; k < kBlock; k++)
            any |= p[i + k];
        if (any >= 0x80)
            return true;
    }
    unsigned char any = 0;
    for (; i < n; i++)
        any |= p[i];
    return any >= 0x80;
}

int DatIsUtf8(const HeaderList& replyHeaders, std::string_view host, std::string_view utf8Boards,
              std::string_view body) {
    const std::string* type = HeaderValue(replyHeaders, "Content-Type");
    if (type != nullptr && CharsetIsUtf8(*type))
        return 1;
    if (HostInList(utf8Boards, host))
        return 1;
    // Text valid in both encodings gives 0: E3 81 82 twice also splits into the Shift_JIS pairs E3
    // 81, 82 E3, 81 82. Once alone, it leaves 82 without a trail byte and counts as UTF-8.
    return HasHighByte(body) && IsUtf8Text(body) && !IsShiftJisText(body) ? 1 : 0;
}

std::string Utf8HeadInsert(std::string_view headInsert) {
    static constexpr std::string_view kNames[] = {"shift_jis", "shift-jis", "x-sjis", "sjis",
                                                  "windows-31j"};
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = FindNoCase(headInsert, "charset=", pos);
        if (at == npos)
            break;
        size_t value = at + 8;
        size_t len = 0;
        for (std::string_view name : kNames) {
            if (headInsert.size() - value >= name.size() &&
                EqualsNoCase(headInsert.substr(value, name.size()), name)) {
                len = name.size();
                break;
            }
        }
        // Copies up to and including "charset=" as written; a name not in kNames leaves len at 0
        // and is carried over by the next copy.
        out.append(headInsert.substr(pos, value - pos));
        if (len > 0)
            out.append("UTF-8");
        pos = value + len;
    }
    out.append(headInsert.substr(pos));
    return out;
}
