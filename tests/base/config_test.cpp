// The configuration readers against real files: the ini reader's matching
// rules, the upstream proxy reader, the head inserts and the folder helpers.
#include "base/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/folders.h"
#include "base/text_file.h"

namespace {

// Each test runs in a fresh folder of its own, since the readers open
// "skin/kelmor.ini" relative to the current directory.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelmor-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_EQ(mkdir("skin", 0755), 0);
        config_ = Config{};
    }
    void TearDown() override {
        ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void WriteIni(const std::string& bytes) { Write("skin/kelmor.ini", bytes); }
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    Config config_;  // what the readers under test fill
    std::string dir_;
    std::string oldCwd_;
};

TEST_F(ConfigTest, GetIniValueMatchingRules) {
    const std::string v255(255, 'v');
    const std::string longKey(300, 'k');
    struct Case {
        const char* what;
        std::string ini;
        const char* key;
        int want;
        std::string value;
    };
    const Case kCases[] = {
        {"plain", "srv_mode=1\n", "srv_mode", 0, "1"},
        {"crlf cut", "logpath=log\r\n", "logpath", 0, "log"},
        {"missing", "logpath=log\n", "srv_mode", -1, ""},
        {"empty value", "srv_mode=\n", "srv_mode", 0, ""},
        {"blank before = is part of the key", "srv_mode =1\n", "srv_mode", -1, ""},
        {"blank after = is part of the value", "srv_mode= 1\n", "srv_mode", 0, " 1"},
        {"key inside the asked key", "mode=2\n", "srv_mode", 0, "2"},
        {"same line for another key", "mode=2\n", "srv_familymode", 0, "2"},
        {"empty key matches every key", "=any\n", "threadcnt", 0, "any"},
        {"first match wins", "mode=a\nsrv_mode=b\n", "srv_mode", 0, "a"},
        {"comment skipped", "#srv_mode=1\nsrv_mode=0\n", "srv_mode", 0, "0"},
        {"line without = skipped", "srv_mode\nsrv_mode=5\n", "srv_mode", 0, "5"},
        {"value split at the first =", "urllog1=http://a.test/?x=1\n", "urllog1", 0,
         "http://a.test/?x=1"},
        {"last line without line end", "srv_mode=0\nlogpath=log", "logpath", 0, "log"},
        {"255 characters and LF fit", "logpath=" + v255 + "\n", "logpath", 0, v255},
        {"255 characters and CR LF do not", "logpath=" + v255 + "\r\n", "logpath", -1, ""},
        {"= after index 256 stops the reader", longKey + "=x\nlogpath=log\n", "logpath", -1, ""},
        {"= at index 256 is still read", std::string(256, 'k') + "=x\nlogpath=log\n", "logpath", 0,
         "log"},
        // A line longer than one read comes in pieces; the second piece is
        // read as a line of its own.
        {"piece of a long line", std::string(1023, 'x') + "logpath=cut\n", "logpath", 0, "cut"},
    };
    for (const Case& c : kCases) {
        WriteIni(c.ini);
        std::string out = "untouched";
        EXPECT_EQ(GetIniValue(c.key, &out), c.want) << c.what;
        EXPECT_EQ(out, c.want == 0 ? c.value : std::string("untouched")) << c.what;
    }
}

TEST_F(ConfigTest, GetIniValueWithoutFile) {
    std::string out;
    EXPECT_EQ(GetIniValue("srv_mode", &out), -1);
}

TEST_F(ConfigTest, ReadUpstreamProxyRules) {
    struct Case {
        const char* what;
        std::string ini;
        int enabled;
        std::string host, port;
    };
    const Case kCases[] = {
        {"both", "host=proxy.test\nport=8080\n", 1, "proxy.test", "8080"},
        {"order does not matter", "port=3128\r\nhost=p.test\r\n", 1, "p.test", "3128"},
        {"host without port", "host=proxy.test\n", 0, "proxy.test", ""},
        {"port without host", "port=8080\n", 0, "", "8080"},
        {"two = signs count as one", "host==proxy.test\nport=1\n", 1, "proxy.test", "1"},
        {"host and = alone is ignored", "host=\nport=1\n", 0, "", "1"},
        {"= inside the value is ignored", "host=a=b\nport=1\n", 0, "", "1"},
        {"names are case-sensitive", "Host=a.test\nport=1\n", 0, "", "1"},
        {"quotes are dropped", "host=\"q.test\"\nport='81'\n", 1, "q.test", "81"},
        {"comments are skipped", "#host=c.test\nport=1\nhost=d.test\n", 1, "d.test", "1"},
        {"last line without line end", "host=e.test\nport=9", 1, "e.test", "9"},
        {"a blank in the key makes another key", "host =f.test\nport=1\n", 0, "", "1"},
        {"port wider than its field", "host=g.test\nport=123456789012\n", 0, "g.test", ""},
    };
    for (const Case& c : kCases) {
        config_ = Config{};
        config_.upstreamEnabled = 7;
        WriteIni(c.ini);
        ReadUpstreamProxy(&config_);
        EXPECT_EQ(config_.upstreamEnabled, c.enabled) << c.what;
        EXPECT_EQ(config_.upstreamHost, c.host) << c.what;
        EXPECT_EQ(config_.upstreamPort, c.port) << c.what;
    }
}

TEST_F(ConfigTest, ReadUpstreamProxyWithoutFileChangesNothing) {
    config_.upstreamEnabled = 1;
    config_.upstreamHost = "kept.test";
    ReadUpstreamProxy(&config_);
    EXPECT_EQ(config_.upstreamEnabled, 1);
    EXPECT_EQ(config_.upstreamHost, "kept.test");
}

TEST_F(ConfigTest, HeadInsertsReplaceTheMarker) {
    config_.serverAddress = "10.0.0.7";
    Write("skin/header_firefox.txt",
          "<script src=\"http://KELMOR_SERVER_IP:1121/a.js\"></script>KELMOR_SERVER_IP\n"
          "<b>KELMOR_SERVER_IP</b>");
    EXPECT_EQ(LoadHeadInsert("skin/header_firefox.txt", 1, &config_), 1);
    EXPECT_EQ(config_.headInsert[1],
              "<script src=\"http://10.0.0.7:1121/a.js\"></script>10.0.0.7\n<b>10.0.0.7</b>");
    config_.headInsert[2] = "stale";
    EXPECT_EQ(LoadHeadInsert("skin/header_ie.txt", 2, &config_), -1);
    EXPECT_EQ(config_.headInsert[2], "");
    Write("skin/header_other.txt", "");
    EXPECT_EQ(LoadHeadInsert("skin/header_other.txt", 3, &config_), 1);
    EXPECT_EQ(config_.headInsert[3], "");
}

TEST_F(ConfigTest, DefaultHeadInsertNamesTheServer) {
    EXPECT_EQ(DefaultHeadInsert("192.168.0.2"),
              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">\n"
              "<link rel=\"stylesheet\" type=\"text/css\" "
              "href=\"http://192.168.0.2:1121/skin/style.css\">\n"
              "<META http-equiv=Content-Script-Type content=application/javascript>\n"
              "<script src=\"http://192.168.0.2:1121/skin/popup_other.js\" defer "
              "type=text/javascript></SCRIPT>\n");
}

TEST_F(ConfigTest, SiteSettingsKeepDefaultsForMissingOrEmptyKeys) {
    WriteIni("bbs_suffix1=.one.test\nbbs_suffix2=\ntunnel_allow=443,8443\n");
    ReadSiteSettings(&config_);
    EXPECT_EQ(config_.bbsSuffix1, ".one.test");
    EXPECT_EQ(config_.bbsSuffix2, ".bbs2.test");
    EXPECT_EQ(config_.redirector, "jump.bbs.test");
    EXPECT_EQ(config_.tunnelAllow, "443,8443");
}

TEST_F(ConfigTest, LoadConfigReadsEveryKeyOfTheTable) {
    const Config loop = LoadConfig("logpath=log\nthreadcnt=30\nurllog1=1\nheader_ie=MSIE\n"
                                   "srv_familymode=ignored\nhost=up.test\nport=8080\n"
                                   "redirector=\nvideo_suffix=v.test\n");
    EXPECT_EQ(loop.srvMode, "0");
    EXPECT_EQ(loop.srvFamilyMode, "127.0.0.1");
    EXPECT_EQ(loop.serverAddress, "127.0.0.1");
    EXPECT_EQ(loop.logPath, "log");
    EXPECT_EQ(loop.threadCount, "30");
    EXPECT_EQ(loop.urlLog1, "1");
    EXPECT_EQ(loop.headerIe, "MSIE");
    EXPECT_EQ(loop.headerFirefox, "");
    EXPECT_EQ(loop.upstreamEnabled, 1);
    EXPECT_EQ(loop.upstreamHost, "up.test");
    EXPECT_EQ(loop.upstreamPort, "8080");
    EXPECT_EQ(loop.redirector, "jump.bbs.test");
    EXPECT_EQ(loop.videoSuffix, "v.test");
    EXPECT_EQ(loop.bbsSuffix1, ".bbs.test");
    const Config family = LoadConfig("srv_mode=1\nsrv_familymode=1\n");
    EXPECT_EQ(family.srvMode, "1");
    EXPECT_EQ(family.srvFamilyMode, "1");
    const Config none = LoadConfig("");
    EXPECT_EQ(none.srvMode, "0");
    EXPECT_EQ(none.upstreamEnabled, 0);
    EXPECT_EQ(none.tunnelAllow, "443");
}

TEST_F(ConfigTest, LoadConfigMatchesTheFileReaders) {
    const std::string ini = "srv_mode=0\nlogpath=a/b\r\nthreadcnt=5\n#urllog1=x\n"
                            "bbs_suffix1=.one.test\nhost=h.test\nport=81\n";
    WriteIni(ini);
    const Config loaded = LoadConfig(ini);
    std::string v;
    ASSERT_EQ(GetIniValue("logpath", &v), 0);
    EXPECT_EQ(loaded.logPath, v);
    ASSERT_EQ(GetIniValue("threadcnt", &v), 0);
    EXPECT_EQ(loaded.threadCount, v);
    EXPECT_EQ(GetIniValue("urllog1", &v), -1);
    EXPECT_EQ(loaded.urlLog1, "");
    ReadUpstreamProxy(&config_);
    ReadSiteSettings(&config_);
    EXPECT_EQ(loaded.upstreamHost, config_.upstreamHost);
    EXPECT_EQ(loaded.upstreamPort, config_.upstreamPort);
    EXPECT_EQ(loaded.upstreamEnabled, config_.upstreamEnabled);
    EXPECT_EQ(loaded.bbsSuffix1, config_.bbsSuffix1);
}

// The reader counts a line for every key whose name contains the line's key,
// so a key whose name held another's would read that one's lines too.
TEST(IniKeys, NoNameContainsAnother) {
    for (const IniKey& a : IniKeys()) {
        for (const IniKey& b : IniKeys()) {
            if (&a != &b) {
                EXPECT_EQ(std::string_view(a.name).find(b.name), std::string_view::npos)
                    << a.name << " contains " << b.name;
            }
        }
    }
}

TEST(IniKeys, DefaultsAreThoseOfAnEmptyFile) {
    const Config none = LoadConfig("");
    for (const IniKey& k : IniKeys()) {
        if (k.kind == IniKeyKind::TextOrDefault) {
            EXPECT_EQ(none.*k.field, k.defaultValue) << k.name;
        }
    }
}

TEST_F(ConfigTest, EnsureFolderAndPathParts) {
    EXPECT_EQ(EnsureFolder(""), -1);
    EXPECT_EQ(EnsureFolder("log"), 0);
    EXPECT_TRUE(IsFolder("log"));
    EXPECT_EQ(EnsureFolder("log"), 0);
    EXPECT_EQ(EnsureFolder("log", "127.0.0.1"), 0);
    EXPECT_TRUE(IsFolder("log/127.0.0.1"));

    std::string path = "log";
    EXPECT_EQ(AppendPathPart(&path, "board"), Status::Ok);
    EXPECT_EQ(path, "log/board");
    EXPECT_TRUE(PathPartFits(std::string(1998, 'a'), "b"));
    EXPECT_FALSE(PathPartFits(std::string(1999, 'a'), "b"));
}

TEST(TrimLineEnd, CutsAtTheFirstLineFeed) {
    struct Case {
        std::string_view in, want;
    };
    const Case kCases[] = {
        {"abc\r\ndef", "abc"},
        {"abc\ndef\n", "abc"},
        {"abc", "abc"},
        {"a\rb\n", "a\rb"},
        {"\n", ""},
        {"abc\r", "abc\r"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(TrimLineEnd(c.in), c.want) << c.in;
}

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
    EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceAll("xKyK", "K", "KK"), "xKKyKK");
    EXPECT_EQ(ReplaceAll("none", "", "z"), "none");
}

}  // namespace
