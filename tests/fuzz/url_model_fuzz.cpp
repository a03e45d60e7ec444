// Fuzz harness for the BBS URL model: the input is a URL (or, after its first
// LF, a read.cgi tail too), taken apart into board, key and time, rewritten
// from read.cgi to dat form and turned into archive paths when the checks pass.
#include <cstdint>
#include <string>

#include "archive/url_model.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// No segment of `path` is "." or "..", and no NUL cuts it short at open().
bool OneLevelEach(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return false;
    for (std::string_view seg : SplitInput(path, '/'))
        if (seg == "." || seg == "..")
            return false;
    return true;
}

}  // namespace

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
    // A rewritten target is the thread's dat URL on the same BBS host.
    if (request.word2 != in && !IsBbsUrl(request.word2))
        __builtin_trap();
    (void)IsDatRequest(request);

    (void)IsSafeHost(in);
    (void)IsSafeName(in, kMaxBoardBytes);
    (void)ClientFolderName(in, (sel & 2) ? "1" : "127.0.0.1");
    ThreadPaths paths;
    // Names that pass the checks stay one folder level each.
    if (MakeThreadPaths("log", "127.0.0.1", "news.bbs.test", board, key, &paths) == 0 &&
        !OneLevelEach(paths.stored))
        __builtin_trap();
    (void)MakeThreadPaths(in, "127.0.0.1", "news.bbs.test", "board", "1234567890", &paths);
    return 0;
}
