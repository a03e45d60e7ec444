// Fuzz harness for the HTTP record parsers: the input is cut at LF into a start
// line and header lines, as reception hands them over, and split into tokens.
#include <cstdint>
#include <string>

#include "base/http_message.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    // The first byte picks the separators, so quoting and lead bytes meet both
    // the blanks the engine splits on and arbitrary ones.
    const unsigned char sel = TakeByte(&in);
    std::string_view separators = " \t";
    std::string custom;
    if (sel & 1) {
        custom.assign(1, char(sel >> 1));
        separators = custom;
    }

    std::vector<std::string_view> lines = SplitInput(in, '\n');
    HttpMessage msg;
    InitMessage(&msg);
    (void)GetRSLine(lines[0], &msg.startLine);
    for (size_t i = 1; i < lines.size(); i++)
        (void)AddHeaderLine(lines[i], &msg.headers);
    (void)GetContentLength(msg.headers);
    (void)HeaderValue(msg.headers, "transfer-encoding");
    SetHeader(&msg.headers, HeaderMode::Merge, "Cache-Control", "no-cache");
    SetHeader(&msg.headers, HeaderMode::Remove, "Connection", "");
    SetHeader(&msg.headers, HeaderMode::Replace, "Content-Length", "0");
    (void)SerializeHead(msg);

    for (std::string_view line : lines) {
        std::vector<std::string> tokens = SplitTokens(line, separators);
        for (const std::string& t : tokens)
            (void)LeadingDecimal(t);
        (void)FindNoCase(line, "chunked");
    }
    (void)SplitTokens(in, separators);
    FreeMessage(&msg);
    return 0;
}
