// Fuzz harness for the thread-list line reader: the input is a board's list
// body, read line by line in the listing view or the sorted view (with no
// board folder, so no archive is looked up).
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "threadlist/board_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    const int mode = sel & 1;
    int sawThreadLine = (sel >> 1) & 1;
    const std::string_view baseHref = (sel & 4) ? "http://news.bbs.test/board/" : "";

    BoardContext context;
    ThreadListEntry entry;
    long start = 0;
    for (int guard = 0; guard < 100000; guard++) {
        long lf = ReadThreadListLine(context, in, &entry, start, "http://127.0.0.1:1122/wlog/b/",
                                     mode, sawThreadLine, "board", baseHref);
        if (lf < 0)
            break;
        // The result is the line's own LF, and every field comes from that line.
        if (lf < start || size_t(lf) >= in.size() || in[size_t(lf)] != '\n')
            __builtin_trap();
        std::string_view line = in.substr(size_t(start), size_t(lf - start) + 1);
        for (const std::string* f : {&entry.href, &entry.threadTitle, &entry.resCount, &entry.key})
            if (line.find(*f) == std::string_view::npos)
                __builtin_trap();
        if (!entry.href.empty())
            sawThreadLine = 1;
        start = lf + 1;
    }
    (void)BoardNameOfPath(in);
    return 0;
}
