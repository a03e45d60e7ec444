// Template pieces, placeholders and the parent-folder check of the local answers.
#include "local/local_text.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/html_escape.h"

namespace {

// A ".." counts only as a whole segment: a slash or backslash must stand before it, and a
// separator or the end of the target after it. So "/wlog/a/.." is true, while "/skin/..style.css"
// and "/skin/.../x.css" are false. "%2e%2e" is compared as written, not decoded.
TEST(HasParentSegment, Table) {
    struct Case {
        std::string_view target;
        bool want;
    };
    const Case kCases[] = {
        {"/skin/style.css", false},
        {"/skin/../skin/style.css", true},
        {"/skin/..\\kelmor.ini.css", true},
        {"/wlog/a\\..\\b.log", true},
        {"/wlog/a/..", true},
        {"/skin/..style.css", false},
        {"/skin/style..css", false},
        {"/skin/.../x.css", false},
        {"/skin/a../x.css", false},
        {"/skin/%2e%2e/x.css", false},
        {"..", false},  // no separator around it
        {"/..", true},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(HasParentSegment(c.target), c.want) << c.target;
}

TEST(FillPieces, ServerAddressAlwaysPathOnlyForScripts) {
    struct Case {
        std::vector<std::string> pieces;
        bool fillPath;
        std::string want;
    };
    const Case kCases[] = {
        {{"a KELMOR_SERVER_IP b KELMOR_SERVER_IP\n"}, false, "a 10.0.0.7 b 10.0.0.7\n"},
        {{"p=KELMOR_SERVER_PATH\n"}, false, "p=KELMOR_SERVER_PATH\n"},
        {{"p=KELMOR_SERVER_PATH/x KELMOR_SERVER_IP\n", "last"},
         true,
         "p=10.0.0.9/x 10.0.0.7\nlast"},
        {{"no marker %s %d\n"}, true, "no marker %s %d\n"},
        // A marker cut by the piece boundary stays as it is, as in the reader.
        {{"KELMOR_SER", "VER_IP"}, false, "KELMOR_SERVER_IP"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(FillPieces(c.pieces, "10.0.0.7", c.fillPath, "10.0.0.9"), c.want) << c.want;
}

// Holds a file with the given bytes for as long as the object lives; the destructor removes it.
class TempFile {
  public:
    explicit TempFile(const std::string& bytes) {
        // A writable array, because mkstemp puts the real name over the X's; `path_` is therefore
        // copied only after the call.
        char tmpl[] = "/tmp/kelmor-local-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        if (fd != -1) {
            (void)!write(fd, bytes.data(), bytes.size());
            close(fd);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

TEST(ReadTextPieces, LinesPiecesAndLastLine) {
    // 2500 is 1023 + 1023 + 454: a long line is cut into pieces of 1023 characters, and only the
    // last of them gets the newline. CRLF becomes LF, and a last line without a line break gets
    // none added.
    std::string longLine(2500, 'x');
    TempFile f("one\r\ntwo\n" + longLine + "\r\nlast");
    std::vector<std::string> pieces;
    ASSERT_EQ(ReadTextPieces(f.Path(), &pieces), 0);
    std::vector<std::string> want = {"one\n",
                                     "two\n",
                                     std::string(1023, 'x'),
                                     std::string(1023, 'x'),
                                     std::string(454, 'x') + "\n",
                                     "last"};
    EXPECT_EQ(pieces, want);
}

TEST(ReadTextPieces, MissingFile) {
    // Starts with an old entry, so the test shows that a failed read empties the vector and does
    // not just leave it alone.
    std::vector<std::string> pieces = {"stale"};
    EXPECT_EQ(ReadTextPieces("/nonexistent/kelmor/x.pac", &pieces), -1);
    EXPECT_TRUE(pieces.empty());
}

TEST(TextAnswer, Framing) {
    // Taken from the same function and address setting, so the test fixes where these headers
    // stand, not their text. They must end their own last line, as the CRLF added after them is
    // the blank line before the body.
    const std::string own = OwnPageHeaders(gConfig.serverAddress);
    EXPECT_EQ(
        TextAnswer("text/css", "a{}\n"),
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/css; charset=Shift_JIS\r\n" +
            own + "\r\na{}\n");
    // An empty body still gets a Content-Length of 0 and the closing blank line.
    EXPECT_EQ(
        TextAnswer("text/html", ""),
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html; charset=Shift_JIS\r\n" +
            own + "\r\n");
}

}  // namespace
