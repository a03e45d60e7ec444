// Fuzz harness for the BBS URL model: the input is a URL (or, after its first
// LF, a read.cgi tail too), taken apart into board, key and time, rewritten
// from read.cgi to dat form and turned into archive paths when the checks pass.
#include <cstdint>
#include <string>

#include "archive/url_model.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    const int firefox = sel & 1;

    std::string board, key, now;
    ThreadUrlField(in, &board, 0);
    ThreadUrlField(in, &key, 1);
    ThreadUrlField(in, &now, 2);
    (void)IsBbsUrl(in);

    StartLine request{"GET", std::string(in), "HTTP/1.1"};
    (void)IsDatRequest(request);
    std::string rangeText;
    RewriteReadUrl(&request, firefox, &rangeText, in);
    (void)IsDatRequest(request);

    (void)IsSafeHost(in);
    (void)IsSafeName(in, kMaxBoardBytes);
    (void)ClientFolderName(in, (sel & 2) ? "1" : "127.0.0.1");
    ThreadPaths paths;
    (void)MakeThreadPaths("log", "127.0.0.1", "news.bbs.test", board, key, &paths);
    (void)MakeThreadPaths(in, "127.0.0.1", "news.bbs.test", "board", "1234567890", &paths);
    return 0;
}
