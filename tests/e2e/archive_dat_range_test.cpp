// Differential dat fetch: with dat_range=1 a thread the archive holds is
// continued with a ranged request (without If-Range: a grown dat has a new
// validator), and the page is the one a whole fetch of the same dat gives. Servers that ignore
// ranges, a dat changed before its end and a dat that shrank are fetched whole again.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "tests/e2e/harness/harness.h"

namespace {

constexpr const char* kThreadUrl = "http://news.bbs.test/test/read.cgi/board/1234567890/";
constexpr const char* kDatPath = "/board/dat/1234567890.dat";
constexpr const char* kStored = "log/127.0.0.1/news.bbs.test/board/1234567890.dat";
constexpr const char* kReadCount = "log/127.0.0.1/news.bbs.test/board/1234567890.red";
constexpr const char* kFirefox = "User-Agent: Mozilla/5.0 Gecko Firefox/99.0\r\n";

std::string ResLine(int n, const std::string& text = "") {
    return "Anon<><>2009/05/01 12:00:00 ID:id" + std::to_string(n % 1000) + "<>res " +
           std::to_string(n) + (text.empty() ? "" : " " + text) +
           " <a href=\"../test/read.cgi/board/1234567890/1\" target=\"_blank\">&gt;&gt;1</a><>" +
           (n == 1 ? "Ranged thread" : "") + "\n";
}
std::string Dat(int count) {
    std::string d;
    for (int i = 1; i <= count; i++)
        d += ResLine(i);
    return d;
}
// The form's time is the one byte run that differs between two visits.
std::string WithoutTime(const std::string& page) {
    return std::regex_replace(page, std::regex("name=time value=[0-9]+>"), "name=time value=T>");
}

// The BBS serving one dat as a static file server does.
class RangeBbs {
  public:
    RangeBbs() : origin_([this](const e2e::OriginRequest& r) { return Serve(r); }) {}
    int Port() const { return origin_.Port(); }
    std::vector<e2e::OriginRequest> Requests() { return origin_.Requests(); }
    void Set(std::string dat, std::string etag, bool ignoreRanges) {
        std::lock_guard<std::mutex> lock(mu_);
        dat_ = std::move(dat);
        etag_ = std::move(etag);
        ignore_ = ignoreRanges;
    }

  private:
    e2e::OriginReply Serve(const e2e::OriginRequest& req) {
        std::lock_guard<std::mutex> lock(mu_);
        if (req.Path() != kDatPath) {
            e2e::OriginReply r;
            r.status = 404;
            return r;
        }
        return e2e::ServeContent(req, dat_, etag_, ignore_);
    }
    std::mutex mu_;
    std::string dat_;
    std::string etag_;
    bool ignore_ = false;
    e2e::OriginServer origin_;
};

struct RangeCase {
    const char* what;
    std::string revisited;  // the dat the BBS has at the second visit
    bool ignoreRanges;      // the BBS answers every request whole
    std::string newEtag;    // its validator then ("" keeps the first one)
    bool wantRefetch;       // a second, whole request follows the ranged one
};

std::string Edited() {
    std::string d = Dat(500);
    std::string old = ResLine(250);
    d.replace(d.find(old), old.size(), ResLine(250, "(edited by the board, longer now)"));
    return d + ResLine(501);
}

const RangeCase kCases[] = {
    {"no new res", Dat(500), false, "", false},
    {"one new res", Dat(501), false, "", false},
    {"fifty new res", Dat(550), false, "", false},
    {"server ignores ranges", Dat(510), true, "", false},
    {"changed before its end, same validator", Edited(), false, "", true},
    {"changed, new validator", Edited(), false, "\"v2\"", true},
    {"shorter now", Dat(490), false, "", true},
};

class DatRange : public ::testing::Test {
  protected:
    void StartProxy(int datRange) {
        home_->WriteFile("skin/kelmor.ini",
                         e2e::MakeIni(bbs_.Port(), "dat_range=" + std::to_string(datRange) + "\n"));
        proxy_ = std::make_unique<e2e::ProxyProcess>();
        ASSERT_TRUE(proxy_->Start(*home_));
    }
    void StopProxy() {
        std::string err = proxy_->Stderr();
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
        proxy_.reset();
    }
    std::string Visit() {
        e2e::ClientReply r = e2e::ProxyRequest("GET", kThreadUrl, kFirefox);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.Status(), 200);
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        return r.body;
    }
    // The read count goes to disk after the page: wait for it (a stall bound).
    void WaitForReadCount(const std::string& want) {
        for (int i = 0; i < 500 && home_->ReadFile(kReadCount) != want; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(home_->ReadFile(kReadCount), want);
    }

    RangeBbs bbs_;
    std::unique_ptr<e2e::ProxyHome> home_;
    std::unique_ptr<e2e::ProxyProcess> proxy_;
};

TEST_F(DatRange, RevisitAsksForTheRestOnly) {
    const std::string first = Dat(500);
    // The LF before the stored thread's last line: the answer repeats that
    // line, which shows that the stored bytes are still the server's.
    const std::string from = std::to_string(Dat(499).size() - 1);
    for (const RangeCase& c : kCases) {
        SCOPED_TRACE(c.what);
        home_ = std::make_unique<e2e::ProxyHome>("");
        bbs_.Set(first, "\"v1\"", false);
        StartProxy(1);
        Visit();
        WaitForReadCount("500\r\n");
        ASSERT_EQ(home_->ReadFile(kStored), e2e::WithCrLf(first));
        size_t before = bbs_.Requests().size();
        bbs_.Set(c.revisited, c.newEtag.empty() ? "\"v1\"" : c.newEtag, c.ignoreRanges);
        const std::string ranged = Visit();
        StopProxy();

        std::vector<e2e::OriginRequest> reqs = bbs_.Requests();
        ASSERT_EQ(reqs.size(), before + (c.wantRefetch ? 2 : 1));
        EXPECT_EQ(reqs[before].Header("Range"), "bytes=" + from + "-");
        EXPECT_EQ(reqs[before].Header("If-Range"), "");
        if (c.wantRefetch) {
            EXPECT_EQ(reqs[before + 1].Header("Range"), "");
        }
        // The archive holds what a whole fetch would have stored.
        const int count = int(std::count(c.revisited.begin(), c.revisited.end(), '\n'));
        const std::string wantStored =
            count > 500 ? e2e::WithCrLf(c.revisited) : e2e::WithCrLf(first);
        EXPECT_EQ(home_->ReadFile(kStored), wantStored);

        // The same dat fetched whole, by a proxy without the ranged fetch.
        StartProxy(0);
        size_t wholeAt = bbs_.Requests().size();
        const std::string whole = Visit();
        StopProxy();
        EXPECT_EQ(bbs_.Requests()[wholeAt].Header("Range"), "");
        EXPECT_EQ(WithoutTime(ranged), WithoutTime(whole));
        EXPECT_NE(ranged.find("res " + std::to_string(count) + " "), std::string::npos);
    }
}

TEST_F(DatRange, OffOrAbsentFetchesWhole) {
    home_ = std::make_unique<e2e::ProxyHome>(e2e::MakeIni(bbs_.Port(), ""));
    bbs_.Set(Dat(20), "\"v1\"", false);
    proxy_ = std::make_unique<e2e::ProxyProcess>();
    ASSERT_TRUE(proxy_->Start(*home_));
    Visit();
    WaitForReadCount("20\r\n");
    bbs_.Set(Dat(21), "\"v1\"", false);
    Visit();
    StopProxy();
    for (const e2e::OriginRequest& r : bbs_.Requests())
        EXPECT_EQ(r.Header("Range"), "");
}

}  // namespace
