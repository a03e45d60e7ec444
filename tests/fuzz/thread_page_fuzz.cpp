// Fuzz harness for the thread page: the first line of the input is the range
// text and the rest the dat reply, so the range rules and the parse loop meet
// every body. Half the inputs also go through a scratch archive, visited twice
// so the second visit meets the stored thread and read count of the first;
// some first leave odd files of their own there (cut from the body at NULs).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "archive/thread_page.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/scratch_folder.h"

namespace {

void WriteFile(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void Visit(const ThreadPageInput& pin, std::string_view dat) {
    HeaderList headers;
    AddHeader(&headers, "Content-Length", std::to_string(dat.size()));
    AddHeader(&headers, "Content-Type", "text/plain");
    Body body;
    body.data.assign(dat);
    StartLine request{"GET", "http://news.bbs.test/board/dat/1234567890.dat", "HTTP/1.1"};
    BuildThreadPage(request, pin, &headers, &body);
    CheckLength(headers, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    const unsigned char sel = TakeByte(&in);
    size_t lf = in.find('\n');
    std::string_view rangeText = lf == std::string_view::npos ? in : in.substr(0, lf);
    std::string_view dat = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);

    ThreadPageInput pin;
    pin.clientAddress = "127.0.0.1";
    pin.srvFamilyMode = "127.0.0.1";
    pin.serverAddress = "127.0.0.1";
    pin.host = "news.bbs.test";
    pin.firefox = sel & 1;
    pin.rangeText = rangeText;
    pin.headInsert = "<!--head-->";
    (void)ComputeThreadRange(rangeText, sel, pin.firefox);

    const std::string scratch = (sel & 2) ? ScratchFolder("thread") : std::string();
    if (scratch.empty()) {
        Visit(pin, dat);
        return 0;
    }
    // No file is left from the input before, so no input depends on another.
    const std::string logPath = scratch + "/log";
    const std::string trace = logPath + "/127.0.0.1/tracelog";
    std::error_code ec;
    std::filesystem::create_directories(trace, ec);
    pin.logPath = logPath;
    pin.traceFolder = trace;
    if (sel & 4) {
        // The files a visit reads back, left damaged or odd by an earlier
        // run: read count, name and mail, trace counters, stored thread.
        std::vector<std::string_view> parts = SplitInput(dat, '\0');
        const std::string boardFolder = logPath + "/127.0.0.1/news.bbs.test/board";
        std::filesystem::create_directories(boardFolder, ec);
        const std::string files[] = {boardFolder + "/1234567890.red", boardFolder + "/board.tmp",
                                     trace + "/tracelog.tmp", boardFolder + "/1234567890.dat"};
        size_t i = 0;
        for (; i < 4 && i + 1 < parts.size(); i++)
            WriteFile(files[i], parts[i]);
        dat.remove_prefix(size_t(parts[i].data() - dat.data()));  // NULs after stay
    }
    Visit(pin, dat);
    // The thread grew: the stored copy and read count now lag behind.
    std::string longer(dat);
    longer.append(dat);
    Visit(pin, longer);
    RemoveFilesBelow(logPath);
    return 0;
}
