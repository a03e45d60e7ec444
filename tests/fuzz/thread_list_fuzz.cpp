// Fuzz harness for the thread list page: the first line of the input is the
// request path (a "/subback.html" path unless the fuzzer writes its own), the
// rest the board's reply. No board folder, so nothing in the archive is read.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "threadlist/thread_list_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    size_t lf = in.find('\n');
    std::string_view pathText = lf == std::string_view::npos ? in : in.substr(0, lf);
    std::string_view page = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);

    // Most inputs should reach the rewrite, so a bare path gets the board's
    // list page in front of it; bit 0 lets the fuzzer's path stand alone.
    std::string path;
    if (!(sel & 1))
        path = "/board/subback.html";
    path.append(pathText);

    BoardContext context;
    StartLine request{"GET", path, "HTTP/1.1"};
    HeaderList headers;
    AddHeader(&headers, "Content-Type", "text/html");
    AddHeader(&headers, "Content-Length", std::to_string(page.size()));
    Body body;
    body.data.assign(page);
    const char* counts[] = {"", "1", "3", "-5", "99999999999999999999"};
    RewriteThreadList(&context, request, &headers, &body, counts[(sel >> 1) % 5], "127.0.0.1",
                      "127.0.0.1", "127.0.0.1", "news.bbs.test");
    CheckLength(headers, body);
    (void)CorrectSortState(pathText);
    if (!context.threadEntries.empty())
        SortThreadList(&context, (sel >> 4) % 7, CorrectSortState(pathText));
    return 0;
}
