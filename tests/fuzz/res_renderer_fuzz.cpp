// Fuzz harness for the res renderer: the input is a whole dat body, parsed line
// by line as the thread page does, each res rendered to its block, and the
// render passes run on the raw input as well.
#include <cstdint>
#include <string>

#include "archive/res_renderer.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    const int firefox = sel & 1;
    const int linkOut = (sel >> 1) & 1;
    // A range start of 1 to 8 parses some lines and skips others.
    const long rangeStart = 1 + ((sel >> 2) & 7);
    // The plain-anchor pass and the UTF-8 reading of the dat.
    const int options = (sel >> 5) & (kRenderPlainAnchors | kRenderUtf8);

    ResRecord rec;
    long start = 0;
    int resNumber = 1;
    // Bounded like the thread page: the loop must end on its own, but a dat of
    // a few KiB never holds more lines than this.
    for (int guard = 0; guard < 100000; guard++) {
        long lf = ParseResLine(in, &rec, start, resNumber, firefox, linkOut, rangeStart, options);
        if (lf <= 0)
            break;
        // A parsed line is kept whole, for the stored copy of the thread, and
        // its plain fields are pieces of it.
        const bool parsed = resNumber == 1 || resNumber >= rangeStart;
        std::string_view line = in.substr(size_t(start), size_t(lf - start) + 1);
        if (parsed && (!rec.line || *rec.line != line))
            __builtin_trap();
        for (const auto* f : {&rec.name, &rec.mail, &rec.date, &rec.title})
            if (parsed && *f && line.find(**f) == std::string_view::npos)
                __builtin_trap();
        if (rec.id)
            (void)RenderResBlock(rec, resNumber, "http://news.bbs.test/board/dat/1234567890");
        ReleaseResRecord(&rec);
        start = lf + 1;
        resNumber++;
    }

    (void)RenderResLinks(in, firefox);
    (void)RenderResLinks(in, firefox, true);
    (void)RenderResIds(in);
    (void)RenderResAnchors(in, resNumber, linkOut);
    (void)RenderResAnchors(RenderResIds(RenderResLinks(in, firefox)), 1, linkOut);
    // Plain anchors only ever add markup around what they find: a text
    // without an anchor mark comes out as it went in.
    const int utf8 = (options & kRenderUtf8) ? 1 : 0;
    std::string plain = RenderPlainAnchors(in, resNumber, linkOut, utf8);
    if (plain.size() < in.size())
        __builtin_trap();
    if (in.find("&gt;&gt;") == std::string_view::npos &&
        in.find("\x81\x84\x81\x84") == std::string_view::npos &&
        in.find("\xef\xbc\x9e\xef\xbc\x9e") == std::string_view::npos && plain != in)
        __builtin_trap();
    (void)RenderPlainAnchors(RenderResAnchors(in, 1, linkOut), 1, linkOut, utf8);
    for (long i = 0; i <= long(in.size()) && i < 64; i++)
        (void)UrlTokenLength(in, i);
    return 0;
}
