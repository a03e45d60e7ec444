// The whole request pipeline without sockets: a request from an in-memory
// browser stream, an exchange with a fake upstream server, the response out.
#include "proxy/pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "proxy/byte_stream.h"
#include "proxy/connection.h"
#include "proxy/relay.h"

namespace {

struct Exchange {
    std::string toBrowser;              // what the pipeline wrote to the browser
    std::string toUpstream;             // what the fake upstream received
    std::vector<std::string> connects;  // "host:port" of each upstream connection
    int result = 0;                     // HandleRequest's answer
};

// Serves `request` from a browser whose stream holds it, with a fake
// upstream that answers `reply` (in pieces of `piece` bytes).
Exchange Serve(const std::string& request, const std::string& reply, size_t piece = 7) {
    Exchange ex;
    ConnectionRecord rec;
    rec.clientAddress = "127.0.0.1";
    rec.client = std::make_unique<MemoryStream>(request, &ex.toBrowser, piece);
    ResetReader(&rec.clientReader, rec.client.get());
    rec.connector = [&](std::string_view host, std::string_view port) {
        ex.connects.push_back(std::string(host) + ":" + std::string(port));
        return std::make_unique<MemoryStream>(reply, &ex.toUpstream, piece);
    };
    ex.result = HandleRequest(&rec);
    DropUpstream(&rec);
    return ex;
}

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InstallConfig(Config{});
        ClearPipelineFeatures();
    }
    void TearDown() override { ClearPipelineFeatures(); }
};

TEST_F(PipelineTest, RelaysInEveryFraming) {
    struct Case {
        const char* what;
        std::string reply;
        std::string toBrowser;
        int result;
    };
    const std::string lengthReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunkedReply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    const Case kCases[] = {
        {"length", lengthReply, "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", 0},
        {"chunked, bytes unchanged", chunkedReply,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nhello", "HTTP/1.1 200 OK\r\n\r\nhello", 1},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + lengthReply,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", 0},
        {"connection close", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nConnection:close\r\n\r\n", 1},
        {"server closes before a head", "", "", -1},
    };
    for (const Case& c : kCases) {
        Exchange ex =
            Serve("GET http://origin.test/x?y HTTP/1.1\r\nHost: origin.test\r\n\r\n", c.reply);
        EXPECT_EQ(ex.result, c.result) << c.what;
        EXPECT_EQ(ex.toBrowser, c.toBrowser) << c.what;
        EXPECT_EQ(ex.toUpstream,
                  "GET /x?y HTTP/1.1\r\nHost:origin.test\r\nVia:HTTP/1.1 httpproxy\r\n\r\n")
            << c.what;
        ASSERT_EQ(ex.connects.size(), 1u) << c.what;
        EXPECT_EQ(ex.connects[0], "origin.test:80") << c.what;
    }
}

TEST_F(PipelineTest, RequestBodyIsStreamedToTheServer) {
    Exchange ex = Serve("POST http://origin.test:8080/up HTTP/1.1\r\nHost: origin.test:8080\r\n"
                        "Content-Length: 11\r\n\r\nhello world",
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.connects[0], "origin.test:8080");
    EXPECT_EQ(ex.toUpstream, "POST /up HTTP/1.1\r\nHost:origin.test:8080\r\nContent-Length:11\r\n"
                             "Via:HTTP/1.1 httpproxy\r\n\r\nhello world");
    EXPECT_EQ(ex.toBrowser, "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok");
}

TEST_F(PipelineTest, BbsPagesGoThroughTheFeatureTables) {
    SetBbsUrlTest([](std::string_view url) { return url.find(".bbs.test") != url.npos; });
    std::vector<std::string> order;
    AddBbsRequestStep([&](RequestContext& ctx) {
        order.push_back("request " + ctx.request.startLine.word2);
        ctx.dat = 1;
    });
    AddResponseFilter([&](RequestContext& ctx) {
        order.push_back("declining filter");
        EXPECT_TRUE(ctx.held);
        return Handled::Declined;
    });
    AddResponseFilter([&](RequestContext& ctx) {
        order.push_back("filter " + ctx.response.body.data);
        ctx.response.body.data += " rewritten";
        return Handled::Done;
    });
    AddResponseFilter([&](RequestContext&) {
        order.push_back("never");
        return Handled::Done;
    });
    AddAfterRelayStep(
        [&](RequestContext& ctx) { order.push_back("after dat=" + std::to_string(ctx.dat)); });
    // A chunked page is held whole, decoded; the relay gives it its length.
    Exchange ex =
        Serve("GET http://news.bbs.test/board/ HTTP/1.1\r\nHost: news.bbs.test\r\n"
              "Accept-Encoding: gzip\r\nUser-Agent: test\r\n\r\n",
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npage\r\n0\r\n\r\n");
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.toUpstream, "GET /board/ HTTP/1.1\r\nHost:news.bbs.test\r\nUser-Agent:test\r\n"
                             "Via:HTTP/1.1 httpproxy\r\n\r\n");
    EXPECT_EQ(ex.toBrowser, "HTTP/1.1 200 OK\r\nContent-Length:14\r\n\r\npage rewritten");
    const std::vector<std::string> want = {"request /board/", "declining filter", "filter page",
                                           "after dat=1"};
    EXPECT_EQ(order, want);
}

TEST_F(PipelineTest, LocalRequestsNeverGoUpstream) {
    std::vector<std::string> asked;
    AddLocalHandler([&](RequestContext& ctx) {
        asked.push_back("first " + ctx.target.path);
        return Handled::Declined;
    });
    SetLastLocalHandler([&](RequestContext& ctx) {
        asked.push_back("last " + ctx.target.host);
        return Handled::Done;
    });
    Exchange ex = Serve("GET http://127.0.0.1:1121/any HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(ex.result, -1);
    EXPECT_TRUE(ex.connects.empty());
    const std::vector<std::string> want = {"first /any", "last 127.0.0.1"};
    EXPECT_EQ(asked, want);
}

// An intercepted connection: a path-form request of the CONNECT host goes to
// that host's port 443 over the secure opener, in path form, marked https for
// the features; an origin page is answered with the connection kept; a link
// that cannot be made is a 502 naming the reason.
TEST_F(PipelineTest, InterceptedRequestsGoOutOverTls) {
    SetBbsUrlTest([](std::string_view url) { return url.find(".bbs.test") != url.npos; });
    std::vector<std::string> seen;
    AddBbsRequestStep([&](RequestContext& ctx) {
        seen.push_back(ctx.target.scheme + " " + ctx.target.host + ":" + ctx.target.port + " " +
                       ctx.sentTarget);
    });
    AddOriginHandler([&](RequestContext& ctx) {
        if (ctx.target.path != "/.kelmor/skin/x.css")
            return Handled::Declined;
        (void)ClientStream(ctx.rec).WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
        return Handled::Done;
    });
    struct Case {
        const char* what;
        std::string request;
        bool linkFails;
        std::string toUpstream;
        std::string toBrowserStart;
        int result;
        std::vector<std::string> opened;
    };
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const Case kCases[] = {
        {"page",
         "GET /board/?a HTTP/1.1\r\nHost: other.test\r\n\r\n",
         false,
         "GET /board/?a HTTP/1.1\r\nHost:news.bbs.test\r\nVia:HTTP/1.1 httpproxy\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok",
         0,
         {"news.bbs.test:443"}},
        {"origin page",
         "GET /.kelmor/skin/x.css HTTP/1.1\r\nHost: news.bbs.test\r\n\r\n",
         false,
         "",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
         0,
         {}},
        {"no link",
         "GET /board/ HTTP/1.1\r\nHost: news.bbs.test\r\n\r\n",
         true,
         "",
         "HTTP/1.1 502 Bad Gateway\r\n",
         -1,
         {"news.bbs.test:443"}},
        {"CONNECT inside", "CONNECT a.test:443 HTTP/1.1\r\n\r\n", false, "", "", -1, {}},
    };
    for (const Case& c : kCases) {
        seen.clear();
        std::vector<std::string> opened;
        std::string toUpstream, toBrowser;
        SetSecureUpstreamOpener([&](std::string_view host, std::string_view port,
                                    std::string* why) -> std::unique_ptr<ByteStream> {
            opened.push_back(std::string(host) + ":" + std::string(port));
            if (c.linkFails) {
                *why = "certificate has expired";
                return nullptr;
            }
            return std::make_unique<MemoryStream>(reply, &toUpstream, 5);
        });
        ConnectionRecord rec;
        rec.clientAddress = "127.0.0.1";
        rec.httpsHost = "news.bbs.test";
        rec.client = std::make_unique<MemoryStream>(c.request, &toBrowser, 5);
        ResetReader(&rec.clientReader, rec.client.get());
        rec.connector = [&](std::string_view, std::string_view) -> std::unique_ptr<ByteStream> {
            ADD_FAILURE() << c.what << ": a plain connection";
            return nullptr;
        };
        EXPECT_EQ(HandleRequest(&rec), c.result) << c.what;
        DropUpstream(&rec);
        EXPECT_EQ(opened, c.opened) << c.what;
        EXPECT_EQ(toUpstream, c.toUpstream) << c.what;
        EXPECT_EQ(toBrowser.substr(0, c.toBrowserStart.size()), c.toBrowserStart) << c.what;
        if (c.linkFails) {
            EXPECT_NE(toBrowser.find("news.bbs.test: certificate has expired"), std::string::npos);
        }
        for (const std::string& step : seen)
            EXPECT_EQ(step.rfind("https news.bbs.test:443 http://news.bbs.test/board/", 0), 0u)
                << c.what << ": " << step;
        EXPECT_EQ(seen.size(), c.opened.size()) << c.what;
    }
    SetSecureUpstreamOpener(nullptr);
}

}  // namespace
