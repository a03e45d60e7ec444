// Fuzz harness for the log browser's pages: the input, cut at its first NUL,
// is a "/wlog/" target and the text of the file it names, shown as a trace
// table and as a text view.
#include <cstdint>
#include <string>

#include "local/local_text.h"
#include "local/log_browser.h"
#include "local/skin_server.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    size_t nul = in.find('\0');
    std::string_view target = nul == std::string_view::npos ? in : in.substr(0, nul);
    const std::string text(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));

    (void)ClassifyLocalTarget(target);
    std::string path;
    int where =
        LogBrowserFilePath(target, "log", (sel & 1) ? "1" : "127.0.0.1", "127.0.0.1", &path);
    // The file opened is the path up to its first NUL: that must stay inside
    // the log folder too.
    if (where == kLogPathOk && HasParentSegment(std::string_view(path.c_str())))
        __builtin_trap();
    (void)LogBrowserFilePath(target, "", "127.0.0.1", "127.0.0.1", &path);
    (void)BuildLogTablePage(target, "127.0.0.1", (sel & 2) ? nullptr : &text);
    (void)BuildTextViewPage((sel & 4) ? nullptr : &text);
    return 0;
}
