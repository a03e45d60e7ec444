// Fuzz harness for the post recorder over a scratch archive: the input, cut at
// NUL bytes, gives the Referer, the posted form and the tail of the BBS's
// confirmation, so the form fields and the decoder meet any bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/scratch_folder.h"
#include "threadlist/post_recorder.h"
#include "threadlist/sjis_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string scratch = ScratchFolder("post");
    if (scratch.empty())
        return 0;
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    std::vector<std::string_view> parts = SplitInput(in, '\0');
    std::string_view referer = parts[0];
    std::string_view form = parts.size() > 1 ? parts[1] : std::string_view();
    std::string_view replyTail = parts.size() > 2 ? parts[2] : std::string_view();

    const std::string logPath = scratch + "/log";
    std::error_code ec;
    std::filesystem::create_directories(logPath, ec);

    StartLine request{"POST", "http://news.bbs.test/test/bbs.cgi", "HTTP/1.1"};
    HeaderList headers;
    AddHeader(&headers, "Referer", referer);
    Body requestBody;
    requestBody.data.assign(form);
    Body replyBody;
    if (!(sel & 1))
        replyBody.data.assign(kPostedText);
    replyBody.data.append(replyTail);
    BoardContext context;
    RecordPost(&context, request, headers, requestBody, replyBody, logPath, "127.0.0.1",
               "127.0.0.1", "news.bbs.test", 1, 0, sel >> 4);
    // A dat request names the thread in its own URL; the referer stands in.
    StartLine dat{"GET", std::string(referer), "HTTP/1.1"};
    if (sel & 2)
        RecordPost(&context, dat, headers, requestBody, replyBody, logPath, "127.0.0.1",
                   "127.0.0.1", "news.bbs.test", 1, 1, sel >> 4);
    RemoveFilesBelow(logPath);
    return 0;
}
