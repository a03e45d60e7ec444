// Reading marks: new and old res against the read count before the visit,
// the divider, each kind of NG filter and the chain, own posts and replies.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "archive/ng_filter.h"
#include "archive/own_posts.h"
#include "archive/reading_marks.h"
#include "archive/res_renderer.h"
#include "archive/sjis_text.h"
#include "archive/utf8_text.h"

namespace {

// あいう and 漢字 in Shift_JIS.
const std::string kAiu = "\x82\xa0\x82\xa2\x82\xa4";
const std::string kKanji = "\x8a\xbf\x8e\x9a";

// Builds one dat line of five fields split by "<>": name, an empty mail, date with ID, message,
// title. Only res 1 gets a title, "T". The date argument must end in a space, since "ID:" is put
// straight after it. The message gets one space on either side, so the matching of own posts has
// to cope with that padding.
std::string Line(int n, const std::string& name, const std::string& id, const std::string& msg,
                 const std::string& date = "2009/05/01(\x8b\xe0) 12:00:00.00 ") {
    // Line(2, "b", "B", "two") gives "b<><>", the date, then "ID:B<> two <>" and a line end. The
    // line end matters: ParseResLine returns -1 for a line without one.
    return name + "<><>" + date + "ID:" + id + "<> " + msg + " <>" + (n == 1 ? "T" : "") + "\n";
}
// The anchor as the BBS stores it: a read.cgi link whose text is the escaped mark and the number.
// Anchor(2) has 2 both in the address and in the text.
std::string Anchor(int to) {
    return "<a href=\"../test/read.cgi/b/1/" + std::to_string(to) +
           "\" target=\"_blank\">&gt;&gt;" + std::to_string(to) + "</a>";
}

// Renders the lines through a pass as the thread page does.
std::string Page(const std::vector<std::string>& lines, ReadingOptions o,
                 std::vector<std::string>* classes = nullptr) {
    // One pass serves the whole page, because later res depend on earlier ones: the chain needs to
    // know which res were hidden, and replies need to know which res were ours. A fresh pass for
    // each call keeps one case from leaking into the next.
    ReadingPass pass;
    InitReadingPass(&pass, std::move(o));
    std::string text;
    for (const std::string& l : lines)
        text += l;
    std::string page;
    ResRecord rec;
    long start = 0;
    // Res go through in ascending order, so the pass has seen an anchor's target before the res
    // that points back to it.
    for (int n = 1; n <= int(lines.size()); n++) {
        // The result is the offset of the line's LF, so the next line starts one past it. The last
        // argument is the first res of the range. With 1 no res is skipped, and the record is
        // filled anew for each number.
        long lf = ParseResLine(text, &rec, start, n, 0, 1, 1);
        page += RenderMarkedResBlock(&pass, rec, n, "/b/1");
        start = lf + 1;
    }
    if (classes) {
        // Takes only class values that start with "resContainer", which gives one entry for each
        // res block. Inner elements such as the "resNGShow" control don't match, so entry i
        // belongs to res i + 1.
        static const std::regex kClass("class=\"(resContainer[^\"]*)\"");
        for (std::sregex_iterator it(page.begin(), page.end(), kClass), end; it != end; ++it)
            classes->push_back((*it)[1]);
    }
    return page;
}

// IDs differ from res to res and no message holds an anchor, so nothing but the read count can
// tell these res apart.
std::vector<std::string> Plain(int count) {
    std::vector<std::string> lines;
    for (int n = 1; n <= count; n++)
        lines.push_back(Line(n, "Anon", "id" + std::to_string(n), "res " + std::to_string(n)));
    return lines;
}

// A res is new when its number is above the read count. With a count of 2 and four res, 1 and 2
// are old, 3 and 4 are new, and the divider stands between 2 and 3.
TEST(ReadingMarks, NewAgainstTheReadCountBeforeTheVisit) {
    const std::string kNew = "resContainer resNew", kOld = "resContainer resOld";
    struct Case {
        const char* what;
        long long readCount;
        std::vector<std::string> want;
        bool divider;
    };
    // The divider needs both sides. A count of 0 leaves no old res and a count of 4 or 9 leaves no
    // new one, so in those cases there is no divider.
    const Case kCases[] = {
        {"first visit", 0, {kNew, kNew, kNew, kNew}, false},
        {"no new res", 4, {kOld, kOld, kOld, kOld}, false},
        {"read count above the thread", 9, {kOld, kOld, kOld, kOld}, false},
        {"some new", 2, {kOld, kOld, kNew, kNew}, true},
        {"one new", 3, {kOld, kOld, kOld, kNew}, true},
    };
    for (const Case& c : kCases) {
        ReadingOptions o;
        o.markNew = true;
        o.readCount = c.readCount;
        std::vector<std::string> classes;
        std::string page = Page(Plain(4), o, &classes);
        EXPECT_EQ(classes, c.want) << c.what;
        size_t divider = page.find(kArcNewDivider);
        EXPECT_EQ(divider != std::string::npos, c.divider) << c.what;
        if (c.divider) {
            // Right before the first new res, and only once.
            const std::string first = "<dl id=\"res" + std::to_string(c.readCount + 1) + "\"";
            // The offset of the first new block must equal the end of the divider, so not even a
            // space may stand between them. For a read count of 2 the block looked for is res3.
            EXPECT_EQ(page.find(first), divider + kArcNewDivider.size()) << c.what;
            EXPECT_EQ(page.find(kArcNewDivider, divider + 1), std::string::npos) << c.what;
        }
    }
}

// With default options the pass must add nothing: the page has to equal plain RenderResBlock
// output byte for byte. That equality is what lets a caller skip the pass when ReadingPassNeeded
// says no.
TEST(ReadingMarks, WithoutMarkNewTheBlocksAreTheRenderers) {
    ReadingOptions o;
    EXPECT_FALSE(ReadingPassNeeded(o));
    std::string text;
    for (const std::string& l : Plain(3))
        text += l;
    std::string want;
    ResRecord rec;
    long start = 0;
    for (int n = 1; n <= 3; n++) {
        long lf = ParseResLine(text, &rec, start, n, 0, 1, 1);
        want += RenderResBlock(rec, n, "/b/1");
        start = lf + 1;
    }
    o.readCount = 2;  // no effect without markNew
    EXPECT_EQ(Page(Plain(3), o), want);
}

TEST(ReadingMarks, NgKindsChainAndMarkup) {
    struct Case {
        const char* what;
        // The lists are filled in the order words, IDs, names, which is how the braces in the
        // cases below are to be read.
        NgLists ng;
        bool chain;
        std::vector<bool> hidden;  // res 1 to 4
    };
    // Res 2 says 漢字, res 3 anchors to res 2, res 4 anchors to res 3.
    std::vector<std::string> lines = {
        Line(1, "Anon", "AAAA", "hello <a href=\"http://x.test/\" target=\"_blank\">word</a>"),
        Line(2, "<b>Troll</b>", "BBBB", kKanji + " &lt;tag&gt;"),
        Line(3, "Anon", "CCCC", Anchor(2) + " what"),
        Line(4, "Anon", "DDDD BE:1-2", Anchor(3) + " " + kAiu),
    };
    // Chained, a hit on res 2 hides res 3, which anchors to 2, and then res 4, which anchors to
    // the now hidden 3. Unchained, only the direct hit is hidden. Words are compared with the text
    // a reader sees, so tags drop out and entities are decoded first, while an ID has to match
    // whole.
    const Case kCases[] = {
        {"no lists", {}, false, {false, false, false, false}},
        {"a word", {{kKanji}, {}, {}}, false, {false, true, false, false}},
        {"a word, chained", {{kKanji}, {}, {}}, true, {false, true, true, true}},
        {"an ID", {{}, {"BBBB"}, {}}, false, {false, true, false, false}},
        {"an ID before BE", {{}, {"DDDD"}, {}}, false, {false, false, false, true}},
        {"part of an ID is no ID", {{}, {"BBB"}, {}}, false, {false, false, false, false}},
        {"a name, tags dropped", {{}, {}, {"Troll"}}, false, {false, true, false, false}},
        {"a name, chained", {{}, {}, {"Troll"}}, true, {false, true, true, true}},
        {"markup is no text",
         {{"href", "target", "b>"}, {}, {"b>"}},
         true,
         {false, false, false, false}},
        {"an entity is its character", {{"<tag>"}, {}, {}}, false, {false, true, false, false}},
        {"link text is text", {{"word"}, {}, {}}, false, {true, false, false, false}},
        // The bytes "\xa2\x82" lie across あ and い: no character of the text.
        {"no match across characters", {{"\xa0\x82"}, {}, {}}, false, {false, false, false, false}},
        {"a chain reaches back only", {{kAiu}, {}, {}}, true, {false, false, false, true}},
    };
    for (const Case& c : kCases) {
        ReadingOptions o;
        o.ng = c.ng;
        o.ngChain = c.chain;
        std::vector<std::string> classes;
        std::string page = Page(lines, o, &classes);
        // Has to be an ASSERT: the loop below indexes four entries, and a shorter list would be
        // read past its end.
        ASSERT_EQ(classes.size(), 4u) << c.what;
        for (size_t i = 0; i < 4; i++) {
            bool ng = classes[i].find(" resNG") != std::string::npos;
            EXPECT_EQ(ng, c.hidden[i]) << c.what << " res " << i + 1;
            // Without mark_new every res keeps the design's class first.
            EXPECT_EQ(classes[i].rfind("resContainer resNew", 0), 0u) << c.what;
        }
    }
}

// A hidden res keeps its place and number, so anchors to it still lead somewhere. Its name and
// message are replaced, and the original is kept further down in the block.
TEST(ReadingMarks, AnNgResReadsAbonAndKeepsItsNumber) {
    ReadingOptions o;
    o.ng.ids = {"BBBB"};
    std::vector<std::string> lines = {Line(1, "Anon", "AAAA", "one"),
                                      Line(2, "Troll", "BBBB", "secret text")};
    std::string page = Page(lines, o);
    size_t res2 = page.find("<dl id=\"res2\" class=\"resContainer resNew resNG\">");
    // Stops here on npos, since substr would throw on it.
    ASSERT_NE(res2, std::string::npos);
    std::string block = page.substr(res2);
    EXPECT_NE(block.find("<span class=\"resNumber\">2</span>"), std::string::npos);
    EXPECT_NE(block.find("<span class=\"resName\"><b>" + std::string(kArcAbon) + "</b>"),
              std::string::npos);
    // The message reads "abon"; the res waits behind the show control.
    size_t body = block.find("<dd class=\"resBody\">");
    ASSERT_NE(body, std::string::npos);
    // 20 is the length of the dd tag searched for above, so the comparison starts at the first
    // byte of the message.
    EXPECT_EQ(block.substr(body + 20, kArcAbon.size()), kArcAbon);
    size_t control = block.find("<details class=\"resNGShow\">");
    ASSERT_NE(control, std::string::npos);
    // find gives the first occurrence, so a position behind the control means that the text
    // doesn't appear ahead of it.
    EXPECT_GT(block.find("secret text"), control);
    EXPECT_GT(block.find("Troll"), control);
}

TEST(ReadingMarks, Utf8Pages) {
    // 漢字 in UTF-8 on the page, in Shift_JIS in the list.
    ReadingOptions o;
    o.markNew = true;
    o.readCount = 1;
    o.ng.words = {kKanji};
    ReadingPass pass;
    InitReadingPass(&pass, o);
    // Comes after InitReadingPass and before the first block is rendered. The word list stays in
    // Shift_JIS and must still match the UTF-8 message.
    SetReadingPassUtf8(&pass);
    std::string text = Line(1, "a", "A", "one") + Line(2, "b", "B", "\xe6\xbc\xa2\xe5\xad\x97");
    std::string page;
    ResRecord rec;
    long start = 0;
    for (int n = 1; n <= 2; n++) {
        long lf = ParseResLine(text, &rec, start, n, 0, 1, 1);
        page += RenderMarkedResBlock(&pass, rec, n, "/b/1");
        start = lf + 1;
    }
    EXPECT_NE(page.find("class=\"resContainer resNew resNG\""), std::string::npos);
    EXPECT_NE(page.find(kArcU8NewDivider), std::string::npos);
    EXPECT_NE(page.find(std::string("<b>") + std::string(kArcU8Abon) + "</b>"), std::string::npos);
    // The Shift_JIS form must not turn up in a UTF-8 page, where its bytes would be garbage.
    EXPECT_EQ(page.find(kArcAbon), std::string::npos);
}

TEST(ReadingMarks, AnchorTargets) {
    struct Case {
        std::string text;
        std::vector<int> want;
    };
    // Both ends of a range count, and a reversed range is put in order: 5-3 gives 3, 4, 5.
    // Full-width marks and digits work like the ASCII ones. A single mark, or two marks without a
    // number, gives no target.
    const Case kCases[] = {
        {">>12", {12}},       {"a >>3 b >>7", {3, 7}},
        {">>3-5", {3, 4, 5}}, {">>5-3", {3, 4, 5}},
        {">>1,4", {1, 4}},    {"\x81\x84\x81\x84\x82\x51", {2}},  // ＞＞２
        {">1", {}},           {">>", {}},
        {">>x", {}},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(AnchorTargets(c.text), c.want) << c.text;
    // The range asks for 100000 targets. The cap keeps one short message from filling memory.
    EXPECT_EQ(AnchorTargets(">>1-100000").size(), kMaxAnchorTargets);
    // UTF-8: あ before the anchor, and ＞＞２.
    EXPECT_EQ(AnchorTargets("\xe3\x81\x82>>2", true), std::vector<int>{2});
    EXPECT_EQ(AnchorTargets("\xef\xbc\x9e\xef\xbc\x9e\xef\xbc\x92", true), std::vector<int>{2});
}

TEST(ReadingMarks, OwnPostsAndTheirReplies) {
    // A message may run over several lines, so a record can't be split off at the first line end.
    // The CRLF inside the first message comes back as a single LF.
    const std::string log =
        "kelmor@[2009/05/01 PM 12:00:30 (Friday)][FROM=][mail=sage][MESSAGE=my post\r\n"
        "second line]\n"
        "kelmor@[2009/05/01 PM 12:10:00 (Friday)][FROM=x][mail=][MESSAGE=<b>me</b> & you]\n";
    std::vector<OwnPost> posts = ParsePostLog(log);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].message, "my post\nsecond line");
    EXPECT_EQ(posts[1].message, "<b>me</b> & you");

    // Adds a fraction to the clock, as the board does, while the log has whole seconds.
    auto at = [](const char* clock) {
        return std::string("2009/05/01(\x8b\xe0) ") + clock + ".25 ";
    };
    // Text and time both have to fit. Res 2 is stamped 12:00:29.25, just ahead of the logged
    // 12:00:30, and still counts, as does res 5 at 12:09:58.25 against 12:10:00. The logged LF
    // matches " <br> ", and the raw "<b>" in the log matches its escaped form in res 5. Res 6
    // anchors to 5, which is ours, and to 1, which isn't; one is enough.
    std::vector<std::string> lines = {
        // Same text, written long before the post: someone else's.
        Line(1, "Anon", "A", "my post <br> second line", at("11:00:00")),
        Line(2, "Anon", "B", "my post <br> second line", at("12:00:29")),
        Line(3, "Anon", "C", Anchor(2) + " hi", at("12:01:00")),
        Line(4, "Anon", "D", "my post <br> second line", at("12:02:00")),
        Line(5, "Anon", "E", "&lt;b&gt;me&lt;/b&gt; &amp; you", at("12:09:58")),
        Line(6, "Anon", "F", Anchor(5) + " " + Anchor(1), at("12:20:00")),
    };
    ReadingOptions o;
    o.markNew = true;
    o.ownPosts = posts;
    std::vector<std::string> classes;
    Page(lines, o, &classes);
    const std::vector<std::string> want = {
        "resContainer resNew",
        "resContainer resNew resMine",
        "resContainer resNew resToMe",
        // The record is claimed already: a repeat of the text is not ours.
        "resContainer resNew",
        "resContainer resNew resMine",
        "resContainer resNew resToMe",
    };
    EXPECT_EQ(classes, want);

    // Without mark_new the post log changes nothing.
    o.markNew = false;
    // Page appends to the list, so without this the six entries of the first run would stay in
    // front.
    classes.clear();
    Page(lines, o, &classes);
    EXPECT_EQ(classes, std::vector<std::string>(6, "resContainer resNew"));
}

}  // namespace
