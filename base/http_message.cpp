// HTTP message records and their parsers; see http_message.h.
#include "base/http_message.h"

// Turns received lines into a start line and a header list, edits that list and writes the head
// back out as text. GetRSLine and AddHeaderLine fill the records, SetHeader changes them and
// SerializeHead joins them again. Removal only marks an entry, so indexes stay valid: FindHeader
// still sees marked entries, while HeaderValue and SerializeHead pass over them.
void InitMessage(HttpMessage* msg) { *msg = HttpMessage{}; }

void FreeMessage(HttpMessage* msg) { *msg = HttpMessage{}; }

int FindHeader(const HeaderList& list, std::string_view name) {
    for (size_t i = 0; i < list.entries.size(); i++)
        if (EqualsNoCase(list.entries[i].name, name))
            return int(i);
    return -1;
}

// Room for the header lines of a usual message at once, not grown line by line.
static constexpr size_t kUsualHeaderCount = 16;

void AddHeader(HeaderList* list, std::string_view name, std::string_view value) {
    if (list->entries.capacity() == 0)
        list->entries.reserve(kUsualHeaderCount);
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

long long GetContentLength(const HeaderList& list) {
    int i = FindHeader(list, "Content-Length");
    if (i == -1)
        return -1;
    // A value without leading digits gives 0, so it differs from the -1 of an absent header.
    return LeadingDecimal(list.entries[size_t(i)].value);
}

const std::string* HeaderValue(const HeaderList& list, std::string_view name) {
    for (const HeaderEntry& e : list.entries)
        if (e.live && EqualsNoCase(e.name, name))
            return &e.value;
    return nullptr;
}

int GetRSLine(std::string_view line, StartLine* out) {
    *out = StartLine{};
    int count = 0;
    ForEachToken(line, " \t\r\n", [&](std::string_view t) {
        if (count == 0) {
            out->word1.assign(t);
        } else if (count == 1) {
            out->word2.assign(t);
        } else {
            // Later words are joined by one space whatever stood between them: "HTTP/1.1 404 Not
            // Found" leaves "Not Found" in rest.
            if (count > 2)
                out->rest.push_back(' ');
            out->rest.append(t);
        }
        count++;
    });
    if (count < 2) {
        *out = StartLine{};
        return 0;
    }
    return 1;
}

int AddHeaderLine(std::string_view line, HeaderList* list) {
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // A Shift_JIS lead byte takes the next byte with it, so that byte is never tested as the
        // separator.
        if (IsSjisLead(c)) {
            i++;
            continue;
        }
        // A NUL ends the name just as a colon does.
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
    // Only leading blanks go: "Host:  a " gives the value "a " with its last space kept.
    while (v < after.size()) {
        unsigned char c = static_cast<unsigned char>(after[v]);
        if (c >= 0x80 ||
            !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'))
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
        // No space follows the colon, so a header received as "Host: a" goes out as "Host:a".
        head.append(e.name).append(":").append(e.value).append("\r\n");
    }
    // The empty line ends the head; the body is not part of the result.
    head.append("\r\n");
    return head;
}
