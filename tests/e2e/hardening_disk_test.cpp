// The proxy on a log folder that is full: a small tmpfs mounted as the log
// folder in a mount namespace of this test's own. A folder or file that cannot
// be made skips its store, the page is still served and the process goes on;
// an append that does not fit leaves the post log and the trace whole.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A mount namespace of this process's own, made before any thread starts, so
// the tmpfs mounts below are seen by this test and the proxies it starts only.
bool MakePrivateMounts() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) == -1)
        return false;
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
const bool kPrivateMounts = MakePrivateMounts();

constexpr const char* kBoard = "log/127.0.0.1/news.bbs.test/board/";

std::string ResLine(int n) {
    return "Anon" + std::to_string(n) + "<><>2009/05/01 12:00:00 ID:id" + std::to_string(n) +
           "<>res " + std::to_string(n) + "<>" + (n == 1 ? "Thread title" : "") + "\n";
}
std::string Dat(int count) {
    std::string d;
    for (int i = 1; i <= count; i++)
        d += ResLine(i);
    return d;
}

// A tmpfs of its own as <home>/log, unmounted at the end.
class SmallLogFolder {
  public:
    SmallLogFolder(const e2e::ProxyHome& home, const std::string& options)
        : path_(home.Path("log")) {
        fs::create_directories(path_);
        ok_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!ok_)
            ADD_FAILURE() << "mount tmpfs " << options << ": " << std::strerror(errno);
    }
    ~SmallLogFolder() {
        if (ok_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    bool Ok() const { return ok_; }
    // Writes a file of zeros until the folder is full; returns the bytes written.
    long long Fill() const {
        std::FILE* f = std::fopen((path_ + "/filler").c_str(), "w");
        if (f == nullptr)
            return 0;
        std::string block(4096, '\0');
        long long n = 0;
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size())
            n += (long long)block.size();
        std::fclose(f);
        return n;
    }

  private:
    std::string path_;
    bool ok_ = false;
};

class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kPrivateMounts)
            GTEST_SKIP() << "needs root and a mount namespace";
        origin_ = std::make_unique<e2e::OriginServer>([](const e2e::OriginRequest& req) {
            e2e::OriginReply r;
            r.headers = {{"Content-Type", "text/plain"}};
            if (req.startLine.word1 == "POST")
                // 書きこみました in Shift_JIS: the BBS took the post.
                r.body = "<html>\x8f\x91\x82\xab\x82\xb1\x82\xdd\x82\xdc\x82\xb5\x82\xbd</html>";
            else
                r.body = Dat(30);
            return r;
        });
    }
    std::unique_ptr<e2e::OriginServer> origin_;
};

int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// A log folder without room for one more folder or file: each board's page is
// served all the same, the failure told once per folder, the process goes on.
TEST_F(FullDisk, ThePageIsServedWhenNothingCanBeStored) {
    struct Case {
        const char* what;
        std::string options;
    };
    const Case kCases[] = {
        // The root, the client folder and the trace folder: no inode after them.
        {"no inodes left", "size=1m,nr_inodes=3"},
        // Folders take no room on a tmpfs, files do: none fits.
        {"no room left", "size=4k"},
    };
    for (const Case& c : kCases) {
        e2e::ProxyHome home(e2e::MakeIni(origin_->Port()));
        SmallLogFolder log(home, c.options);
        ASSERT_TRUE(log.Ok()) << c.what;
        e2e::ProxyProcess proxy;
        ASSERT_TRUE(proxy.Start(home)) << c.what;
        if (std::string(c.what) == "no room left")
            (void)log.Fill();
        for (const char* board : {"board", "other", "board"}) {
            e2e::ClientReply r = e2e::ProxyRequest(
                "GET", std::string("http://news.bbs.test/test/read.cgi/") + board + "/1234567890/");
            ASSERT_TRUE(r.ok) << c.what << " " << board;
            EXPECT_EQ(r.Status(), 200) << c.what;
            EXPECT_NE(r.body.find("<h1 id=\"h1Title\">Thread title</h1>"), std::string::npos)
                << c.what;
        }
        EXPECT_TRUE(proxy.Running()) << c.what;
        for (const std::string& f : home.ListFiles()) {
            EXPECT_EQ(f.find(".tmp"), std::string::npos) << c.what << ": " << f;
            EXPECT_FALSE(f.ends_with(".dat") || f.ends_with(".red")) << c.what << ": " << f;
        }
        std::string err = proxy.Stderr();
        if (std::string(c.what) == "no inodes left") {
            // Three visits, two boards: each folder is told once.
            EXPECT_EQ(CountOf(err, "folders: cannot create log/127.0.0.1/news.bbs.test:"), 1)
                << err;
            EXPECT_EQ(CountOf(err, "folders: cannot create log/127.0.0.1/news.bbs.test/board:"), 1)
                << err;
        }
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
        (void)proxy.Signal(SIGTERM);
    }
}

// An append that does not fit is cut back: the post log and the trace page
// keep their whole records and nothing of the new one.
TEST_F(FullDisk, ATornAppendLeavesTheLogWhole) {
    e2e::ProxyHome home(e2e::MakeIni(origin_->Port()));
    SmallLogFolder log(home, "size=256k");
    ASSERT_TRUE(log.Ok());
    const std::string postLog =
        "kelmor@[2026/12/01 AM 10:00:00 (Tuesday)][FROM=a][mail=][MESSAGE=one]\r\n"
        "kelmor@[2026/12/01 AM 10:01:00 (Tuesday)][FROM=a][mail=][MESSAGE=two]\r\n";
    home.WriteFile(std::string(kBoard) + "1234567890.txt", postLog);
    home.WriteFile(std::string(kBoard) + "1234567890.dat", "");
    e2e::ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(home));
    // One visit writes the trace; then the disk is filled to its last page.
    ASSERT_TRUE(
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/board/1234567890/").ok);
    const std::string trace = home.ReadFile("log/127.0.0.1/tracelog/tracelog_000000001.log");
    ASSERT_FALSE(trace.empty());
    ASSERT_GT(log.Fill(), 0);

    // A post far longer than the room left in the post log's last page.
    e2e::ClientReply post = e2e::ProxyRequest(
        "POST", "http://news.bbs.test/test/bbs.cgi?guid=ON",
        "Referer: http://news.bbs.test/test/read.cgi/board/1234567890/\r\n",
        "FROM=a&mail=&MESSAGE=" + std::string(40000, 'x') + "&bbs=board&key=1234567890");
    ASSERT_TRUE(post.ok);
    EXPECT_EQ(post.Status(), 200);
    // The post recorder runs after the answer; it says when an append failed.
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            return proxy.Stderr().find("cannot write " + std::string(kBoard) + "1234567890.txt") !=
                   std::string::npos;
        },
        10s))
        << proxy.Stderr();
    EXPECT_EQ(home.ReadFile(std::string(kBoard) + "1234567890.txt"), postLog);
    ASSERT_TRUE(
        e2e::ProxyRequest("GET", "http://news.bbs.test/test/read.cgi/board/1234567890/").ok);
    std::string after = home.ReadFile("log/127.0.0.1/tracelog/tracelog_000000001.log");
    EXPECT_TRUE(after == trace || (after.size() > trace.size() && after.ends_with("</tr>\r\n")))
        << after;
    EXPECT_TRUE(proxy.Running());
    std::string err = proxy.Stderr();
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    (void)proxy.Signal(SIGTERM);
}

}  // namespace
