// HTTP message records: start line, header list and body, the parsers that fill
// them from received lines, and the writer that puts a message on a socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

// Request: word1 method, word2 target, rest version.
// Response: word1 version, word2 status code, rest reason phrase.
struct StartLine {
    std::string word1;
    std::string word2;
    std::string rest;
};

struct HeaderEntry {
    int live = 1;  // 0 once removed; the entry keeps its place
    std::string name;
    std::string value;
};

struct HeaderList {
    std::vector<HeaderEntry> entries;  // in order of arrival
};

// A body is binary: data may hold NUL bytes and data.size() is its length.
struct Body {
    std::string data;
    // A page kept for many answers (the sorted thread list), never changed
    // once made: when set, it is the body and `data` is empty, so the page
    // goes out without a copy of its own.
    std::shared_ptr<const std::string> shared;
};

// The bytes of the body, whichever of its two forms holds them.
[[nodiscard]] inline std::string_view BodyBytes(const Body& body) {
    return body.shared ? std::string_view(*body.shared) : std::string_view(body.data);
}

struct HttpMessage {
    StartLine startLine;
    HeaderList headers;
    Body body;
};

enum class HeaderMode { Merge = 1, Replace = 2, Remove = 3 };

// Resets every part of the message: no start line, no headers, empty body.
void InitMessage(HttpMessage* msg);
// Same as InitMessage; kept as a pair so ownership reads the same everywhere.
void FreeMessage(HttpMessage* msg);

// Index of the first entry named `name` (ASCII case ignored), removed entries
// included, or -1.
[[nodiscard]] int FindHeader(const HeaderList& list, std::string_view name);
// Appends a live entry.
void AddHeader(HeaderList* list, std::string_view name, std::string_view value);
// Merge appends ",value" to the first entry of that name (or adds one); Replace
// sets its value (or adds one); Remove clears its live flag. Removed entries are
// found too, so merging into a removed header keeps it absent.
void SetHeader(HeaderList* list, HeaderMode mode, std::string_view name, std::string_view value);
// Value of the first "Content-Length" (case ignored) as a leading decimal, or -1
// when there is none.
[[nodiscard]] long long GetContentLength(const HeaderList& list);
// Value of the first live header named `name` (case ignored), or nullptr.
[[nodiscard]] const std::string* HeaderValue(const HeaderList& list, std::string_view name);

// Parses a request or status line into `out`. Returns 1, or 0 when the line
// has fewer than two words (`out` is then reset).
[[nodiscard]] int GetRSLine(std::string_view line, StartLine* out);
// Parses one header line (without its line end) and appends it. Returns 1, or 0
// when the line holds no ":" (nothing is added).
[[nodiscard]] int AddHeaderLine(std::string_view line, HeaderList* list);
// Appends bytes to the body.
void AppendBody(Body* body, std::string_view bytes);

// The head as it goes on the wire: start line, live headers ("name:value"), empty line.
[[nodiscard]] std::string SerializeHead(const HttpMessage& msg);
