// The character set of a dat: UTF-8 and Shift_JIS validity, the reply's
// charset, the list of UTF-8 boards, and the head insert of a UTF-8 page.
#include "archive/text_charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// あい in UTF-8 and in Shift_JIS, 😀 in UTF-8, 日本 in Shift_JIS.
const std::string kAiUtf8 = "\xe3\x81\x82\xe3\x81\x84";
const std::string kAiSjis = "\x82\xa0\x82\xa2";
const std::string kSmile = "\xf0\x9f\x98\x80";
const std::string kNihonSjis = "\x93\xfa\x96\x7b";

TEST(TextCharset, Validity) {
    struct Case {
        std::string text;
        bool utf8;
        bool sjis;
    };
    const Case kCases[] = {
        {"", true, true},
        {"plain<>ascii\n", true, true},
        {"\xe3\x81\x82<>", true, false},  // あ<>: a lead byte before "<"
        {kAiUtf8, true, true},            // read as Shift_JIS: three characters
        {"a<>" + kSmile + "<>\n", true, false},
        {"\xef\xbc\x9e\xef\xbc\x9e"
         "1",
         true, false},  // ＞＞1
        {kAiSjis + "<>" + kNihonSjis, false, true},
        {"\xb1\xb2", false, true},           // half-width katakana
        {"\x82", false, false},              // a lead byte at the end
        {"\x82\x20", false, false},          // a lead byte before a blank
        {"\x85\x40", false, false},          // an empty row of code page 932
        {"\xc0\x80", false, false},          // overlong
        {"\xed\xa0\x80", false, false},      // a surrogate
        {"\xf4\x90\x80\x80", false, false},  // past U+10FFFF
        {"\xe3\x81", false, true},           // cut short in UTF-8, one character in Shift_JIS
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(IsUtf8Text(c.text), c.utf8) << testing::PrintToString(c.text);
        EXPECT_EQ(IsShiftJisText(c.text), c.sjis) << testing::PrintToString(c.text);
    }
}

TEST(TextCharset, DatIsUtf8) {
    struct Case {
        const char* what;
        const char* type;  // nullptr: no Content-Type
        std::string host;
        std::string body;
        int want;
    };
    const Case kCases[] = {
        {"Shift_JIS bytes", "text/plain", "a.bbs.test", kAiSjis + "<>\n", 0},
        {"UTF-8 bytes", "text/plain", "a.bbs.test", "\xe3\x81\x82<>\n", 1},
        {"an emoji alone", nullptr, "a.bbs.test", kSmile + "\n", 1},
        {"ASCII only", "text/plain", "a.bbs.test", "a<>b<>c<>d<>\n", 0},
        {"the reply says UTF-8", "text/plain; charset=UTF-8", "a.bbs.test", "a<>\n", 1},
        {"quoted utf8", "text/plain; charset=\"utf8\"", "a.bbs.test", "a<>\n", 1},
        {"the reply says Shift_JIS", "text/plain; charset=Shift_JIS", "a.bbs.test", "a<>\n", 0},
        {"a listed host", "text/plain", "u.bbs.test", "a<>\n", 1},
        {"a host under a listed suffix", "text/plain", "x.utf.bbs2.test", "a<>\n", 1},
        {"a suffix is no host of its own", "text/plain", "utf.bbs2.test", "a<>\n", 0},
        {"UTF-8 bytes that are Shift_JIS as well", nullptr, "a.bbs.test", kAiUtf8, 0},
    };
    for (const Case& c : kCases) {
        HeaderList h;
        if (c.type)
            AddHeader(&h, "Content-Type", c.type);
        EXPECT_EQ(DatIsUtf8(h, c.host, "u.bbs.test, .utf.bbs2.test", c.body), c.want) << c.what;
    }
}

// The UTF-8 test reads a body in blocks: one character above 0x7F wherever it
// stands in a long ASCII body (the first byte, either side of a block's end,
// the last byte) makes the body's bytes count, and none leaves it ASCII.
TEST(TextCharset, DatIsUtf8FindsTheOneCharacterAnywhere) {
    const std::string ascii(300, 'a');
    EXPECT_EQ(DatIsUtf8(HeaderList{}, "a.bbs.test", "", ascii), 0);
    for (size_t at : {size_t(0), size_t(61), size_t(62), size_t(63), size_t(64), size_t(127),
                      size_t(128), size_t(255), size_t(256), size_t(296)}) {
        std::string body = ascii;
        body.replace(at, kSmile.size(), kSmile);
        EXPECT_EQ(DatIsUtf8(HeaderList{}, "a.bbs.test", "", body), 1) << "at " << at;
    }
}

TEST(TextCharset, HostInList) {
    EXPECT_TRUE(HostInList("a.test,b.test", "b.test"));
    EXPECT_TRUE(HostInList(" A.test ", "a.TEST"));
    EXPECT_FALSE(HostInList("a.test", "xa.test"));
    EXPECT_FALSE(HostInList("", "a.test"));
    EXPECT_FALSE(HostInList(",,", ""));
}

TEST(TextCharset, Utf8HeadInsert) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case kCases[] = {
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">\n",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"},
        {"<meta charset=shift_jis><meta charset=x-sjis>",
         "<meta charset=UTF-8><meta charset=UTF-8>"},
        {"<meta charset=euc-jp>", "<meta charset=euc-jp>"},
        {"<link rel=stylesheet>", "<link rel=stylesheet>"},
        {"charset=", "charset="},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(Utf8HeadInsert(c.in), c.want) << c.in;
}

}  // namespace
