// NG filters: the list files of the home, and the text that words match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/ng_filter.h"
#include "tests/support/temp_folder.h"

namespace {

// あいう and 漢字 in Shift_JIS.
const std::string kAiu = "\x82\xa0\x82\xa2\x82\xa4";
const std::string kKanji = "\x8a\xbf\x8e\x9a";

TEST(NgFilter, FilesOfTheHome) {
    TempFolder home;
    NgLists lists;
    LoadNgLists(home.Dir(), &lists);
    EXPECT_TRUE(NgListsEmpty(lists));
    EXPECT_EQ(AddNgEntry(home.Dir(), NgKind::Word, kKanji), 0);
    EXPECT_EQ(AddNgEntry(home.Dir(), NgKind::Word, "two"), 0);
    EXPECT_EQ(AddNgEntry(home.Dir(), NgKind::Word, "two"), 0);  // there already
    EXPECT_EQ(AddNgEntry(home.Dir(), NgKind::Id, "Ab3dE6gH"), 0);
    // One a line, CR LF on disk, like the archive's other files.
    EXPECT_EQ(home.Read("ng/words.txt"), kKanji + "\r\ntwo\r\n");
    EXPECT_EQ(home.Read("ng/ids.txt"), "Ab3dE6gH\r\n");
    for (const char* bad : {"", " ", "a\nb", "a\rb", "tab\t"})
        EXPECT_EQ(AddNgEntry(home.Dir(), NgKind::Name, bad), -1) << bad;
    EXPECT_EQ(AddNgEntry(home.Dir(), NgKind::Name, std::string(kMaxNgEntryBytes + 1, 'x')), -1);
    EXPECT_FALSE(home.Exists("ng/names.txt"));

    // A file edited by hand: LF or CR LF, blank lines.
    home.Write("ng/names.txt", "Troll\r\n\r\n  \nFoo\n");
    LoadNgLists(home.Dir(), &lists);
    EXPECT_EQ(lists.words, (std::vector<std::string>{kKanji, "two"}));
    EXPECT_EQ(lists.ids, (std::vector<std::string>{"Ab3dE6gH"}));
    EXPECT_EQ(lists.names, (std::vector<std::string>{"Troll", "Foo"}));

    EXPECT_EQ(RemoveNgEntry(home.Dir(), NgKind::Word, kKanji), 0);
    EXPECT_EQ(RemoveNgEntry(home.Dir(), NgKind::Word, "absent"), 0);
    EXPECT_EQ(home.Read("ng/words.txt"), "two\r\n");
    EXPECT_EQ(NgFilePath("", NgKind::Name), "ng/names.txt");
}

TEST(NgFilter, PlainText) {
    struct Case {
        std::string markup, want;
    };
    const Case kCases[] = {
        {"a <br> b", "a \n b"},
        {"<a href=\"x\">&gt;&gt;1</a>", ">>1"},
        {"&lt;&amp;&quot;&#39;&nbsp;&copy;", "<&\"' &copy;"},
        {"cut <b", "cut "},
        {kKanji + "<b>" + kAiu + "</b>", kKanji + kAiu},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ResPlainText(c.markup), c.want) << c.markup;
}

}  // namespace
