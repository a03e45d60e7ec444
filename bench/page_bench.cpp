// Renderer benchmark without sockets: builds the thread page of a dat file, or
// the sorted view of a thread list over an archive, again and again in one
// thread, and counts the allocations of one build.
//
//   kelmor_page_bench page DAT_FILE [SECONDS]
//   kelmor_page_bench list SUBBACK_FILE LOG_FOLDER [SECONDS]
//
// SECONDS 0 makes exactly 20 builds (for callgrind's instruction counts).
// The allocator is set up as the proxy sets it up (large buffers reused, not
// given back after each build); KELMOR_BENCH_MALLOC=0 keeps glibc's defaults.
//
// "page" prints MB/s of dat rendered on one core; "list" builds the board
// folder LOG_FOLDER/127.0.0.1/news.bbs.test/board as the proxy would and
// prints lists per second (the same board page each time, so after the first
// build the page kept for an unchanged board is copied; KELMOR_BENCH_LIST_FRESH=1
// makes each board page differ, so that every list is built). Both print the
// allocations of one build: how many, their bytes, and how many were of 64 KiB
// or more.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "archive/thread_page.h"
#include "base/memory.h"
#include "base/text_file.h"
#include "threadlist/board_context.h"
#include "threadlist/thread_list_page.h"

static std::atomic<bool> gCounting{false};
static long long gAllocs = 0, gAllocBytes = 0, gBigAllocs = 0;

void* operator new(size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocs++;
        gAllocBytes += (long long)n;
        if (n >= 64 * 1024)
            gBigAllocs++;
    }
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

static double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static int Page(const std::string& datPath, double seconds) {
    std::string dat;
    if (ReadBinaryFile(datPath, &dat) == -1) {
        std::fprintf(stderr, "cannot read %s\n", datPath.c_str());
        return 1;
    }
    StartLine request;
    request.word1 = "GET";
    request.word2 = "http://news.bbs.test/board/dat/1700000000.dat";
    request.rest = "HTTP/1.1";
    ThreadPageInput in;
    in.host = "news.bbs.test";
    in.firefox = 1;
    in.clientAddress = "127.0.0.1";
    in.srvFamilyMode = "127.0.0.1";
    in.serverAddress = "127.0.0.1";
    in.headInsert = "<link rel=stylesheet href=\"http://127.0.0.1:1121/skin/style.css\">";
    auto once = [&](bool count) {
        HeaderList headers;
        AddHeader(&headers, "Content-Length", std::to_string(dat.size()));
        AddHeader(&headers, "Content-Type", "text/plain");
        Body body;
        body.data = dat;
        gCounting = count;
        double t0 = Now();
        BuildThreadPage(request, in, &headers, &body);
        double t = Now() - t0;
        gCounting = false;
        return std::make_pair(t, body.data.size());
    };
    auto [t1, pageBytes] = once(true);
    (void)t1;
    long long n = 0;
    double busy = 0, start = Now();
    // SECONDS 0: exactly 20 builds, for instruction counts under callgrind.
    while (seconds > 0 ? Now() - start < seconds : n < 20) {
        busy += once(false).first;
        n++;
    }
    std::printf("page: dat %zu bytes, page %zu bytes; %lld builds, %.1f us each, %.0f MB/s of dat"
                " on one core\n",
                dat.size(), pageBytes, n, 1e6 * busy / double(n),
                double(dat.size()) * double(n) / busy / 1e6);
    std::printf("page: one build makes %lld allocations, %lld bytes, %lld of 64 KiB or more\n",
                gAllocs, gAllocBytes, gBigAllocs);
    return 0;
}

static int List(const std::string& subbackPath, const std::string& logFolder, double seconds) {
    std::string page;
    if (ReadBinaryFile(subbackPath, &page) == -1) {
        std::fprintf(stderr, "cannot read %s\n", subbackPath.c_str());
        return 1;
    }
    StartLine request;
    request.word1 = "GET";
    request.word2 = "/board/subback.html?sort=0du0000";
    request.rest = "HTTP/1.1";
    auto once = [&](bool count) {
        HeaderList headers;
        AddHeader(&headers, "Content-Length", std::to_string(page.size()));
        Body body;
        body.data = page;
        // A board page that differs each time: the list is built, not copied
        // from the one kept for an unchanged board.
        static long fresh = 0;
        if (std::getenv("KELMOR_BENCH_LIST_FRESH") != nullptr)
            body.data += "<!-- " + std::to_string(++fresh) + " -->\n";
        gCounting = count;
        double t0 = Now();
        BoardContext context;
        BuildBoardFolder(&context, request, logFolder, "127.0.0.1", "127.0.0.1", "news.bbs.test");
        RewriteThreadList(&context, request, &headers, &body, "1000", "127.0.0.1", "127.0.0.1",
                          "127.0.0.1", "news.bbs.test");
        double t = Now() - t0;
        gCounting = false;
        return std::make_pair(t, body.data.size());
    };
    auto [t1, outBytes] = once(true);
    (void)t1;
    long long n = 0;
    double busy = 0, start = Now();
    // SECONDS 0: exactly 20 builds, for instruction counts under callgrind.
    while (seconds > 0 ? Now() - start < seconds : n < 20) {
        busy += once(false).first;
        n++;
    }
    std::printf("list: page %zu bytes in, %zu out; %lld builds, %.1f us each, %.0f lists/s on one"
                " core\n",
                page.size(), outBytes, n, 1e6 * busy / double(n), double(n) / busy);
    std::printf("list: one build makes %lld allocations, %lld bytes, %lld of 64 KiB or more\n",
                gAllocs, gAllocBytes, gBigAllocs);
    return 0;
}

int main(int argc, char** argv) {
    // The proxy's allocator settings (see KELMOR_BENCH_MALLOC below).
    if (const char* m = std::getenv("KELMOR_BENCH_MALLOC"); m == nullptr || m[0] != '0') {
        TuneAllocator();
    }
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "page" && argc >= 3)
        return Page(argv[2], argc > 3 ? std::atof(argv[3]) : 3.0);
    if (what == "list" && argc >= 4)
        return List(argv[2], argv[3], argc > 4 ? std::atof(argv[4]) : 3.0);
    std::fprintf(stderr, "usage: %s page DAT [SECONDS] | list SUBBACK LOG_FOLDER [SECONDS]\n",
                 argv[0]);
    return 2;
}
