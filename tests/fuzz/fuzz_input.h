// Small helpers shared by the fuzz harnesses: cutting one fuzz input into the
// several texts an entry point takes, so one byte string reaches every argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"

// Splits `in` at every `sep` byte; empty pieces are kept so that a run of
// separators still counts as that many lines.
inline std::vector<std::string_view> SplitInput(std::string_view in, char sep) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        size_t hit = in.find(sep, pos);
        if (hit == std::string_view::npos) {
            out.push_back(in.substr(pos));
            return out;
        }
        out.push_back(in.substr(pos, hit - pos));
        pos = hit + 1;
    }
}

// Takes the first byte off `in` as a selector (0 when `in` is empty), so the
// fuzzer can steer flags and modes with the same mutations it uses for text.
inline unsigned char TakeByte(std::string_view* in) {
    if (in->empty())
        return 0;
    unsigned char b = static_cast<unsigned char>((*in)[0]);
    in->remove_prefix(1);
    return b;
}

inline std::string_view AsView(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Expands each "\xff\xfe" n c in `in` into n KiB of the byte c (at most
// `maxOut` bytes in all), so an input of a few KiB can still reach limits of
// 64 KiB and more, such as the longest line a reader takes.
inline std::string ExpandRuns(std::string_view in, size_t maxOut) {
    std::string out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t hit = in.find("\xff\xfe", pos);
        if (hit == std::string_view::npos || hit + 4 > in.size()) {
            out.append(in.substr(pos));
            break;
        }
        out.append(in.substr(pos, hit - pos));
        size_t n = size_t(static_cast<unsigned char>(in[hit + 2])) * 1024;
        if (out.size() + n > maxOut)
            n = maxOut > out.size() ? maxOut - out.size() : 0;
        out.append(n, in[hit + 3]);
        pos = hit + 4;
    }
    return out;
}

// Traps unless the one live "Content-Length" of `headers` (there must be
// exactly one) gives the size of `body`: a rewritten reply that says another
// length would cut the page short or hang the browser.
inline void CheckLength(const HeaderList& headers, const Body& body) {
    int live = 0;
    for (const HeaderEntry& e : headers.entries) {
        if (!e.live || !EqualsNoCase(e.name, "Content-Length"))
            continue;
        live++;
        if (e.value != std::to_string(body.data.size()))
            __builtin_trap();
    }
    if (live != 1)
        __builtin_trap();
}
