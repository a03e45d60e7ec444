// Skin files through the real program: images byte for byte, style sheets and
// scripts with their placeholders, the requests that match no file kind (they
// end with the banner) and those that get no answer at all; and the shipped
// kelmor.ini as the configuration reader sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "base/config.h"
#include "base/html_escape.h"
#include "base/text_file.h"
#include "tests/e2e/harness/harness.h"

namespace {

// GIF and JPEG heads with CR LF, a lone LF and NUL bytes inside: any line-end
// translation or string cut would show.
const std::string kGif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\r\n\x00\xff\n\r\r\n;", 22);
const std::string kJpeg =
    std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\r\n\r\n\x00\x00\xff\xd9", 20);

class Skin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new e2e::ProxyHome(e2e::MakeIni());
        home_->WriteFile("skin/test.gif", kGif);
        home_->WriteFile("skin/sub/photo.jpg", kJpeg);
        home_->WriteFile("skin/empty.png", "");
        home_->WriteFile("skin/dir.png/inside", "");
        home_->WriteFile("skin/a%20b.css", "p{}\n");
        home_->WriteFile("skin/t.js", "var a='KELMOR_SERVER_IP/KELMOR_SERVER_PATH';\r\n"
                                      "var b='%s %d KELMOR_SERVER_PATH KELMOR_SERVER_PATH';");
        home_->WriteFile("skin/t.css",
                         "a{background:url(http://KELMOR_SERVER_IP:1121/skin/x.png)}\n"
                         "/* KELMOR_SERVER_PATH */");
        home_->WriteFile("secret.css", "outside the skin folder\n");
        home_->WriteFile("secret.png", "outside the skin folder\n");
        proxy_ = new e2e::ProxyProcess;
        ASSERT_TRUE(proxy_->Start(*home_)) << proxy_->Stderr();
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete home_;
    }

    static e2e::ClientReply Ask(std::string_view target, std::string_view method = "GET",
                                std::string_view extra = "") {
        e2e::RawClient c;
        EXPECT_TRUE(c.Connected());
        c.Send(std::string(method) + " " + std::string(target) +
               " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n" + std::string(extra) + "\r\n");
        e2e::ClientReply r = c.ReadReply();
        r.closedAfter = r.ok && c.PeerClosed();
        return r;
    }

    // No byte at all, and the connection closes.
    static void ExpectNoAnswer(std::string_view target) {
        e2e::RawClient c;
        c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n");
        EXPECT_EQ(c.ReadUntilClose(), "") << target;
        EXPECT_TRUE(c.PeerClosed()) << target;
    }

    static void ExpectBanner(std::string_view target) {
        e2e::ClientReply r = Ask(target);
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.rawHead.substr(0, 17), "HTTP/1.0 200 OK\r\n") << target;
        EXPECT_NE(r.body.find("KELMOR LOCAL PROXY"), std::string::npos) << target;
    }

    static e2e::ProxyHome* home_;
    static e2e::ProxyProcess* proxy_;
};
e2e::ProxyHome* Skin::home_;
e2e::ProxyProcess* Skin::proxy_;

TEST_F(Skin, ImagesByteForByteUnderOneTypeLine) {
    struct Case {
        std::string target, bytes;
    };
    const Case kCases[] = {
        {"/skin/test.gif", kGif},
        {"/skin/sub/photo.jpg", kJpeg},
        {"/skin/empty.png", ""},
        {"/skin/mark_image.png", e2e::ReadSourceFile("skin/mark_image.png")},
        {"/skin/mark_video.png", e2e::ReadSourceFile("skin/mark_video.png")},
    };
    for (const Case& c : kCases) {
        e2e::ClientReply r = Ask(c.target);
        ASSERT_TRUE(r.ok) << c.target;
        EXPECT_EQ(r.rawHead, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: image/png\r\n"
                             "Content-Length: " +
                                 std::to_string(c.bytes.size()) + "\r\n" +
                                 OwnPageHeaders("127.0.0.1") + "\r\n")
            << c.target;
        EXPECT_EQ(r.body, c.bytes) << c.target;
        EXPECT_TRUE(r.closedAfter) << c.target;
    }
    // The shipped images are real PNG files.
    EXPECT_EQ(Ask("/skin/mark_image.png").body.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(Skin, StyleSheetsGetTheAddressScriptsAlsoTheFolder) {
    e2e::ClientReply css = Ask("/skin/t.css");
    ASSERT_TRUE(css.ok);
    EXPECT_EQ(css.rawHead, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(css.body.size()) +
                               "\r\nContent-Type: text/css; charset=Shift_JIS\r\n" +
                               OwnPageHeaders("127.0.0.1") + "\r\n");
    EXPECT_EQ(css.body,
              "a{background:url(http://127.0.0.1:1121/skin/x.png)}\n/* KELMOR_SERVER_PATH */");
    EXPECT_TRUE(css.closedAfter);

    e2e::ClientReply js = Ask("/skin/t.js");
    ASSERT_TRUE(js.ok);
    EXPECT_EQ(js.rawHead, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(js.body.size()) +
                              "\r\nContent-Type: application/javascript; charset=Shift_JIS\r\n" +
                              OwnPageHeaders("127.0.0.1") + "\r\n");
    EXPECT_EQ(js.body, "var a='127.0.0.1/127.0.0.1';\nvar b='%s %d 127.0.0.1 127.0.0.1';");
    EXPECT_TRUE(js.closedAfter);
}

TEST_F(Skin, ShippedFilesWithPlaceholdersFilled) {
    struct Case {
        std::string name, type;
        bool script;
    };
    const Case kCases[] = {
        {"style.css", "text/css; charset=Shift_JIS", false},
        {"popup_other.js", "application/javascript; charset=Shift_JIS", true},
        {"popup_firefox.js", "application/javascript; charset=Shift_JIS", true},
        {"kelmorserver.js", "application/javascript; charset=Shift_JIS", true},
    };
    for (const Case& c : kCases) {
        std::string want = ToMemoryText(e2e::ReadSourceFile("skin/" + c.name));
        want = ReplaceAll(want, "KELMOR_SERVER_IP", "127.0.0.1");
        if (c.script)
            want = ReplaceAll(want, "KELMOR_SERVER_PATH", "127.0.0.1");
        e2e::ClientReply r = Ask("/skin/" + c.name);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.Header("Content-Type"), c.type) << c.name;
        EXPECT_EQ(r.body, want) << c.name;
        EXPECT_EQ(r.body.find("KELMOR_SERVER_IP"), std::string::npos) << c.name;
    }
    EXPECT_NE(Ask("/skin/kelmorserver.js").body.find("'http://127.0.0.1:1121'"), std::string::npos);
    EXPECT_NE(Ask("/skin/popup_other.js").body.find("var b2rPopup"), std::string::npos);
}

TEST_F(Skin, HeadAndPostGetTheWholeAnswer) {
    e2e::ClientReply get = Ask("/skin/t.css");
    for (std::string_view method : {"HEAD", "POST"}) {
        e2e::ClientReply r = Ask("/skin/t.css", method, "Content-Length: 0\r\n");
        ASSERT_TRUE(r.ok) << method;
        EXPECT_EQ(r.rawHead, get.rawHead) << method;
        EXPECT_EQ(r.body, get.body) << method;
    }
    e2e::ClientReply img = Ask("/skin/test.gif", "HEAD");
    EXPECT_EQ(img.body, kGif);
}

TEST_F(Skin, PercentEncodedNamesAreTakenLiterally) {
    e2e::ClientReply r = Ask("/skin/a%20b.css");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "p{}\n");
}

TEST_F(Skin, NoMatchingKindEndsWithTheBanner) {
    for (std::string_view target : {"/skin/test.GIF", "/skin/style.CSS", "/skin/popup_other.JS",
                                    "/skin/style.css?123", "/skin/test.gif?1", "/skin/kelmor.ini",
                                    "/skin/proxy2.pac", "/SKIN/style.css", "/skin/test.jpeg"})
        ExpectBanner(target);
}

TEST_F(Skin, MissingFilesAndParentFoldersGetNoAnswer) {
    for (std::string_view target :
         {"/skin/nothing.css", "/skin/nothing.js", "/skin/nothing.png", "/skin/dir.png",
          "/skin/../secret.css", "/skin/../secret.png", "/skin/sub/../../secret.css",
          "/skin/..\\secret.css", "/skin/a/../t.css"})
        ExpectNoAnswer(target);
}

TEST_F(Skin, PipelinedRequestAfterASkinFileIsNotServed) {
    // The connection ends after a local answer, whatever else was sent on it.
    e2e::RawClient c;
    c.Send("GET /skin/t.css HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"
           "GET /skin/t.js HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n");
    e2e::ClientReply first = c.ReadReply();
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.Header("Content-Type"), "text/css; charset=Shift_JIS");
    EXPECT_EQ(c.ReadUntilClose(), "");
}

// The shipped configuration as the real reader sees it: every key found with
// the value meant for it, no key caught by another's line, no upstream proxy.
TEST(ShippedIni, EveryKeyReadsItsOwnLine) {
    e2e::ProxyHome home("");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(home.Dir().c_str()), 0);
    struct Case {
        const char* key;
        const char* want;
    };
    const Case kCases[] = {
        {"srv_mode", "0"},
        {"srv_familymode", "1"},
        {"header_firefox", "Firefox/"},
        {"header_ie", "Trident/"},
        {"header_other", "Mozilla/"},
        {"logpath", "log"},
        {"threadcnt", "1000"},
        {"urllog1", ""},
        {"bbs_suffix1", ".bbs.test"},
        {"bbs_suffix2", ".bbs2.test"},
        {"redirector", "jump.bbs.test"},
        {"video_suffix", "vid.test"},
        {"profile_site", "be.bbs.test"},
        {"tunnel_allow", "443"},
    };
    for (const Case& c : kCases) {
        std::string value = "unset";
        EXPECT_EQ(GetIniValue(c.key, &value), 0) << c.key;
        EXPECT_EQ(value, c.want) << c.key;
    }
    Config config;
    config.upstreamEnabled = 7;
    ReadUpstreamProxy(&config);
    EXPECT_EQ(config.upstreamEnabled, 0);
    // No line of the file is a key that another key name contains.
    std::string ini = ToMemoryText(home.ReadFile("skin/kelmor.ini"));
    size_t pos = 0;
    while (pos < ini.size()) {
        size_t lf = ini.find('\n', pos);
        std::string line = ini.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? ini.size() : lf + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        std::string key = line.substr(0, eq);
        ASSERT_FALSE(key.empty()) << line;
        for (const Case& c : kCases) {
            if (key != c.key) {
                EXPECT_EQ(std::string_view(c.key).find(key), std::string_view::npos)
                    << key << " would answer for " << c.key;
            }
        }
    }
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
