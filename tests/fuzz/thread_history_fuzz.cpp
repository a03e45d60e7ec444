// Fuzz harness for the sorted thread list over a board folder with history:
// the input, cut at NUL bytes, gives a thread's read-count file, its post log
// and the board's list body, so the local-history readers meet any bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/scratch_folder.h"
#include "threadlist/thread_list_page.h"

namespace {

void WriteFile(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string scratch = ScratchFolder("history");
    if (scratch.empty())
        return 0;
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    std::vector<std::string_view> parts = SplitInput(in, '\0');
    std::string_view readCount = parts[0];
    std::string_view postLog = parts.size() > 1 ? parts[1] : std::string_view();
    std::string_view page = parts.size() > 2 ? parts[2] : std::string_view();
    // With no list in the input, list the thread whose files were written.
    std::string defaultPage;
    if (parts.size() <= 2) {
        defaultPage = "<a href=\"1234567890/l50\">1: t (5)</a>\n"
                      "<a href=\"1234567891/l50\">2: u (1)</a>\n";
        page = defaultPage;
    }

    const std::string board = scratch + "/board";
    std::error_code ec;
    std::filesystem::create_directories(board, ec);
    WriteFile(board + "/1234567890.red", readCount);
    if (sel & 1)
        WriteFile(board + "/1234567890.txt", postLog);
    if (sel & 2)
        WriteFile(board + "/1234567890.dat", "a<>b<>c<>d<>e\n");

    BoardContext context;
    context.boardFolder = board;
    // Each of the six columns in either direction.
    std::string path = "/board/subback.html?sort=";
    path.push_back(char('0' + (sel >> 2) % 6));
    path.append((sel & 0x80) ? "dddddd" : "uuuuuu");
    StartLine request{"GET", path, "HTTP/1.1"};
    HeaderList headers;
    AddHeader(&headers, "Content-Length", std::to_string(page.size()));
    Body body;
    body.data.assign(page);
    RewriteThreadList(&context, request, &headers, &body, "", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                      "news.bbs.test");
    CheckLength(headers, body);
    std::filesystem::remove_all(board, ec);
    return 0;
}
