// Fuzz harness for the reading marks: the input is cut at NUL bytes into an NG
// list text, a post log and a dat. The lists and the log are parsed as the
// files are, every res of the dat is marked and rendered as a page does, and
// the text helpers run on the raw pieces. A marked block keeps its res number
// and the design's container class first.
#include <cstdint>
#include <string>

#include "archive/ng_filter.h"
#include "archive/own_posts.h"
#include "archive/reading_marks.h"
#include "archive/res_renderer.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    std::vector<std::string_view> parts = SplitInput(in, '\0');
    while (parts.size() < 3)
        parts.push_back({});

    ReadingOptions o;
    o.markNew = (sel & 1) != 0;
    o.ngChain = (sel & 2) != 0;
    o.readCount = (sel >> 2) & 15;
    std::vector<std::string> entries = ParseNgEntries(parts[0]);
    for (const std::string& e : entries)
        if (!IsValidNgEntry(e))
            __builtin_trap();
    o.ng.words = entries;
    o.ng.ids = entries;
    o.ng.names = entries;
    o.ownPosts = ParsePostLog(parts[1]);
    ReadingPass pass;
    InitReadingPass(&pass, o);
    if (sel & 64)
        SetReadingPassUtf8(&pass);

    const std::string_view dat = parts[2];
    ResRecord rec;
    long start = 0;
    int resNumber = 1;
    for (int guard = 0; guard < 100000; guard++) {
        long lf = ParseResLine(dat, &rec, start, resNumber, 0, 1, 1);
        if (lf <= 0)
            break;
        start = lf + 1;
        if (!rec.id)
            continue;
        std::string block = RenderMarkedResBlock(&pass, rec, resNumber, "/board/1");
        const std::string head =
            "<dl id=\"res" + std::to_string(resNumber) + "\" class=\"resContainer res";
        size_t at = block.find(head);
        if (at == std::string::npos)
            __builtin_trap();
        ReleaseResRecord(&rec);
        resNumber++;
    }

    for (std::string_view piece : parts) {
        (void)ResPlainText(piece);
        (void)NormalizeMessage(piece);
        (void)ResDateSeconds(piece);
        (void)PostLogSeconds(piece);
        (void)MessageField(piece);
        if (AnchorTargets(piece).size() > kMaxAnchorTargets ||
            AnchorTargets(piece, true).size() > kMaxAnchorTargets)
            __builtin_trap();
        (void)SjisContains(piece, parts[0]);
    }
    return 0;
}
