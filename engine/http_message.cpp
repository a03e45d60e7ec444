// HTTP message records and their parsers; see http_message.h.
#include "engine/http_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/socket_io.h"

void InitMessage(HttpMessage* msg) { *msg = HttpMessage{}; }

void FreeMessage(HttpMessage* msg) { *msg = HttpMessage{}; }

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

int FindHeader(const HeaderList& list, std::string_view name) {
    for (size_t i = 0; i < list.entries.size(); i++)
        if (EqualsNoCase(list.entries[i].name, name))
            return int(i);
    return -1;
}

void AddHeader(HeaderList* list, std::string_view name, std::string_view value) {
    list->entries.push_back(HeaderEntry{1, std::string(name), std::string(value)});
}

void SetHeader(HeaderList* list, HeaderMode mode, std::string_view name, std::string_view value) {
    int i = FindHeader(*list, name);
    switch (mode) {
    case HeaderMode::Merge:
        if (i == -1) {
            AddHeader(list, name, value);
        } else {
            HeaderEntry& e = list->entries[size_t(i)];
            e.value.append(",").append(value);
        }
        break;
    case HeaderMode::Replace:
        if (i == -1)
            AddHeader(list, name, value);
        else
            list->entries[size_t(i)].value.assign(value);
        break;
    case HeaderMode::Remove:
        if (i != -1)
            list->entries[size_t(i)].live = 0;
        break;
    }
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

long long GetContentLength(const HeaderList& list) {
    int i = FindHeader(list, "Content-Length");
    if (i == -1)
        return -1;
    return LeadingDecimal(list.entries[size_t(i)].value);
}

const std::string* HeaderValue(const HeaderList& list, std::string_view name) {
    for (const HeaderEntry& e : list.entries)
        if (e.live && EqualsNoCase(e.name, name))
            return &e.value;
    return nullptr;
}

std::vector<std::string> SplitTokens(std::string_view text, std::string_view separators) {
    std::vector<std::string> tokens;
    std::string cur;
    auto flush = [&] {
        if (cur.empty())
            return;
        size_t n = cur.size();
        if (n >= 2 && ((cur[0] == '"' && cur[n - 1] == '"') || (cur[0] == '\'' && cur[n - 1] == '\'')))
            cur = cur.substr(1, n - 2);
        tokens.push_back(std::move(cur));
        cur.clear();
    };
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsSjisLead(c)) {
            cur.push_back(char(c));
            if (i + 1 < text.size())
                cur.push_back(text[++i]);
            continue;
        }
        if (c == 0 || separators.find(char(c)) != std::string_view::npos) {
            flush();
            continue;
        }
        cur.push_back(char(c));
    }
    flush();
    return tokens;
}

int GetRSLine(std::string_view line, StartLine* out) {
    *out = StartLine{};
    std::vector<std::string> t = SplitTokens(line, " \t\r\n");
    if (t.size() < 2)
        return 0;
    out->word1 = t[0];
    out->word2 = t[1];
    for (size_t i = 2; i < t.size(); i++) {
        if (i > 2)
            out->rest.push_back(' ');
        out->rest += t[i];
    }
    return 1;
}

int AddHeaderLine(std::string_view line, HeaderList* list) {
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (IsSjisLead(c)) {
            i++;
            continue;
        }
        if (c == ':' || c == 0) {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos)
        return 0;
    std::string_view name = line.substr(0, colon);
    std::string_view after = line.substr(colon + 1);
    size_t v = 0;
    while (v < after.size()) {
        unsigned char c = static_cast<unsigned char>(after[v]);
        if (c >= 0x80 || !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'))
            break;
        v++;
    }
    // Only blanks after the colon: the value is those blanks, unchanged.
    std::string_view value = v < after.size() ? after.substr(v) : after;
    AddHeader(list, name, value);
    return 1;
}

void AppendBody(Body* body, std::string_view bytes) { body->data.append(bytes); }

std::string SerializeHead(const HttpMessage& msg) {
    const StartLine& s = msg.startLine;
    std::string head;
    head.reserve(256);
    head.append(s.word1).append(" ").append(s.word2).append(" ").append(s.rest).append("\r\n");
    for (const HeaderEntry& e : msg.headers.entries) {
        if (!e.live)
            continue;
        head.append(e.name).append(":").append(e.value).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

int WriteMessage(int fd, const HttpMessage& msg) {
    // Head and body go out together: small messages then leave in one segment.
    std::string wire = SerializeHead(msg);
    if (msg.body.data.size() < 65536) {
        wire += msg.body.data;
        if (SendAll(fd, wire) == -1) {
            int err = errno;
            std::fprintf(stderr, "send: %s\n", std::strerror(err));
            return -1;
        }
        return 0;
    }
    if (SendAll(fd, wire) == -1) {
        int err = errno;
        std::fprintf(stderr, "send: %s\n", std::strerror(err));
        return -1;
    }
    (void)SendAll(fd, msg.body.data);  // later failures show up at the next read
    return 0;
}
