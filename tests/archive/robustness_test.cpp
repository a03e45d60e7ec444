// Odd bytes through the renderer and the page builders: texts put together
// from the pieces the parsers look for, in a fixed pseudo-random order, so a
// sanitizer build sees every boundary the scanners cross.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "archive/res_renderer.h"
#include "archive/stored_thread.h"
#include "archive/thread_page.h"
#include "base/text_file.h"
#include "tests/support/temp_folder.h"

namespace {

// Joins pieces drawn at random, repeats allowed, so tokens also arise across piece borders, such
// as a lone lead byte followed by a quote. The generator moves on with each draw, so a round's
// text depends on the rounds before it, and a new piece or an extra draw changes the texts that
// follow.
std::string OddText(std::mt19937* rng, size_t pieces) {
    static const std::string kPieces[] = {
        "<>",
        "ID:",
        "ID",
        "BE:",
        "BE",
        "-",
        "http://",
        "ttp://",
        "sssp://",
        "<a",
        "<a onmouseout=",
        "</a>",
        "&gt;&gt;",
        "\n",
        "\r",
        " ",
        "\"",
        "[",
        "]",
        "<",
        "\x82",
        "\x82\xa0",
        "\xfc",
        ".jpg",
        ".JPEG",
        "vid.test",
        "x",
        "12",
        std::string(1, '\0'),
        "<br>",
        "..",
        "/",
    };
    // Both bounds of uniform_int_distribution are inclusive, hence the minus one.
    std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
    std::string t;
    for (size_t i = 0; i < pieces; i++)
        t += kPieces[pick(*rng)];
    return t;
}

// The search goes on one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

TEST(Robustness, RendererPasses) {
    std::mt19937 rng(20261218);
    for (int round = 0; round < 3000; round++) {
        // Lengths run from 0 to 39 pieces, so every fortieth round sends an empty text through the
        // passes.
        std::string text = OddText(&rng, size_t(round % 40));
        for (int ff = 0; ff <= 1; ff++) {
            // Each pass takes the output of the one before. The first two may only add bytes, so
            // neither result may be shorter than its input.
            std::string links = RenderResLinks(text, ff);
            EXPECT_GE(links.size(), text.size());
            std::string ids = RenderResIds(links);
            EXPECT_GE(ids.size(), links.size());
            // An anchor is replaced whole (its href goes), one "</a>" for one.
            std::string anchors = RenderResAnchors(ids, round, ff);
            EXPECT_EQ(Count(anchors, "</a>"), Count(ids, "</a>"));
        }
        // Runs from one before the text to one past its size. No token length passes the check at
        // positions outside the text, and inside it a token must leave at least one byte after
        // itself.
        for (long start = -1; start <= long(text.size()) + 1; start++) {
            long n = UrlTokenLength(text, start);
            EXPECT_TRUE(n == -1 || (start >= 0 && size_t(start + n) < text.size()));
        }
        ResRecord rec;
        long start = 0;
        for (int res = 1; res < 100; res++) {
            long lf = ParseResLine(text, &rec, start, res, res % 2, res % 3 == 0, 3);
            if (lf == -1)
                break;
            // An assertion, not an expectation: the index below and the step to the next line both
            // rest on lf, and a value before start could keep the walk on the same line.
            ASSERT_GE(lf, start);
            ASSERT_EQ(text[size_t(lf)], '\n');
            (void)RenderResBlock(rec, res, "stem");
            // One record serves the whole walk, so it is released before the next line is parsed
            // into it.
            ReleaseResRecord(&rec);
            start = lf + 1;
        }
    }
}

TEST(Robustness, PageBuilders) {
    std::mt19937 rng(7);
    TempFolder tmp;
    tmp.Write("log/127.0.0.1/tracelog/.keep", "");
    const std::string logPath = tmp.Path("log");
    const std::string trace = tmp.Path("log/127.0.0.1/tracelog");
    const char* ranges[] = {"", "1", "-", "-5", "5-", "3-2", "0-0", "x", "-99999", "99999999"};
    for (int round = 0; round < 300; round++) {
        std::string dat = OddText(&rng, size_t(round % 200));
        ThreadPageInput in;
        in.logPath = logPath;
        in.traceFolder = trace;
        in.clientAddress = "127.0.0.1";
        in.srvFamilyMode = "127.0.0.1";
        in.serverAddress = "127.0.0.1";
        in.host = "news.bbs.test";
        in.firefox = round % 2;
        in.rangeText = ranges[round % std::size(ranges)];
        HeaderList headers;
        AddHeader(&headers, "Content-Length", std::to_string(dat.size()));
        Body body;
        body.data = dat;
        // Seven thread names serve 300 rounds, so later rounds can meet a file stored by an
        // earlier one.
        StartLine s{"GET", "http://news.bbs.test/board/dat/" + std::to_string(round % 7) + ".dat",
                    "HTTP/1.1"};
        ThreadPageResult result;
        BuildThreadPage(s, in, &headers, &body, &result);
        // Must hold both for a page that was built and for a reply passed on as it came.
        EXPECT_EQ(*HeaderValue(headers, "Content-Length"), std::to_string(body.data.size()));
        EXPECT_GE(result.newReadCount, 0);
        // What was stored reads back as a stored-thread page.
        std::string stored =
            tmp.Path("log/127.0.0.1/news.bbs.test/board/" + std::to_string(round % 7) + ".dat");
        std::string page = BuildStoredThreadPage("/wlog/x/1.dat", stored, round % 2, "");
        // A round may have stored nothing, but the page for a missing file has the same ending.
        EXPECT_TRUE(page.ends_with("<hr><br><br></html>"));
    }
}

}  // namespace

namespace {

std::string Repeat(const std::string& piece, size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++)
        s += piece;
    return s;
}

// Messages whose naive scan would be quadratic: each must be rendered in one
// pass. The bound only catches a stall; a linear pass takes milliseconds.
TEST(Robustness, LongMessagesRenderInOnePass) {
    const std::string kCases[] = {
        Repeat("http://", 300000),
        Repeat("http://", 300000) + " ",
        Repeat("http://a.test/ ", 100000) + "sssp://x.test/i.gif ",
        Repeat("<a href=x>y</a>", 200000) + "&gt;&gt;1",
        Repeat("ttp://", 300000) + "<",
    };
    for (const std::string& text : kCases) {
        auto begin = std::chrono::steady_clock::now();
        std::string out = RenderResAnchors(RenderResIds(RenderResLinks(text, 0)), 1, 0);
        auto took = std::chrono::steady_clock::now() - begin;
        // An anchor loses its href, so the output may be shorter than the input.
        EXPECT_GE(out.size(), text.size() / 2);
        EXPECT_LT(took, std::chrono::seconds(30)) << text.substr(0, 40);
    }
    // Inside one long token only the URLs near its end are short enough.
    std::string tail = RenderResLinks(Repeat("http://", 1000) + " ", 0);
    EXPECT_EQ(tail.substr(0, 7 * 700), Repeat("http://", 700));
    EXPECT_NE(tail.find("<a href=\"http://http://"), std::string::npos);
}

}  // namespace
