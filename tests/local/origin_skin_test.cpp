// The skin under a BBS page's own origin: which names are served, what the
// style sheet and scripts become, and the head insert of an https page.
#include "local/origin_skin.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs in a scratch folder whose skin/ holds a few files.
class OriginSkinTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kelmor-origin-skin-XXXXXX";
        dir_ = mkdtemp(name);
        old_ = fs::current_path();
        fs::create_directories(dir_ + "/skin");
        std::ofstream(dir_ + "/skin/style.css", std::ios::binary)
            << "a{background:url(http://KELMOR_SERVER_IP:1121/skin/mark.png)}\r\n";
        std::ofstream(dir_ + "/skin/pop.js", std::ios::binary)
            << "var b='http://KELMOR_SERVER_IP:1121';var p='KELMOR_SERVER_PATH';\n";
        std::ofstream(dir_ + "/skin/mark.png", std::ios::binary) << std::string("\x89PNG\r\n", 6);
        std::ofstream(dir_ + "/secret.txt") << "no";
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    std::string dir_;
    fs::path old_;
};

TEST_F(OriginSkinTest, ServesSkinFilesOnly) {
    struct Case {
        std::string_view target;
        std::string_view status;
        std::string_view type;
        std::string_view body;  // empty: not compared
    };
    const Case kCases[] = {
        {"/.kelmor/skin/style.css", "200", "text/css",
         "a{background:url(/.kelmor/skin/mark.png)}\n"},
        {"/.kelmor/skin/pop.js?v=1", "200", "application/javascript",
         "var b='http://192.0.2.1:1121';var p='127.0.0.1';\n"},
        {"/.kelmor/skin/mark.png", "200", "image/png", std::string_view("\x89PNG\r\n", 6)},
        {"/.kelmor/skin/../secret.txt", "404", "text/plain", ""},
        {"/.kelmor/skin/..%2fsecret.txt", "404", "text/plain", ""},
        {"/.kelmor/skin/kelmor.ini", "404", "text/plain", ""},
        {"/.kelmor/skin/missing.css", "404", "text/plain", ""},
        {"/.kelmor/skin/", "404", "text/plain", ""},
        {"/.kelmor/skin/.hidden.js", "404", "text/plain", ""},
    };
    for (const Case& c : kCases) {
        std::string a = OriginSkinAnswer(c.target, "192.0.2.1", "127.0.0.1");
        size_t end = a.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.target;
        std::string head = a.substr(0, end + 2), body = a.substr(end + 4);
        EXPECT_EQ(head.substr(9, 3), c.status) << c.target;
        EXPECT_NE(head.find("Content-Type: " + std::string(c.type) + "\r\n"), std::string::npos)
            << c.target;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << c.target;
        EXPECT_EQ(head.find("Connection: close"), std::string::npos);
        if (!c.body.empty()) {
            EXPECT_EQ(body, c.body) << c.target;
        }
    }
}

TEST(OriginSkin, TargetsAndHeadInsert) {
    EXPECT_TRUE(IsOriginSkinTarget("/.kelmor/skin/style.css"));
    EXPECT_FALSE(IsOriginSkinTarget("/.kelmor/skinny"));
    EXPECT_FALSE(IsOriginSkinTarget("/skin/style.css"));
    EXPECT_FALSE(IsOriginSkinTarget("/test/.kelmor/skin/x.js"));
    EXPECT_EQ(OriginHeadInsert("<link href=\"http://10.0.0.2:1121/skin/style.css\">"
                               "<script src=\"http://10.0.0.2:1121/skin/p.js\"></script>"
                               "<a href=\"http://10.0.0.2:1121/wlog/\">",
                               "10.0.0.2"),
              "<link href=\"/.kelmor/skin/style.css\"><script src=\"/.kelmor/skin/p.js\"></script>"
              "<a href=\"http://10.0.0.2:1121/wlog/\">");
}

}  // namespace
