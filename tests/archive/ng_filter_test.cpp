// NG filters: the list files of the home, and the text that words match.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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

// The pages read the lists on every visit, and a home without them is not
// looked through three times a visit; whichever way a list appears (a new
// file, one moved in, a new folder), the next load has it.
TEST(NgFilter, AListThatAppearsIsReadAtOnce) {
    struct Case {
        const char* what;
        std::function<void(const TempFolder&)> make;
    };
    const Case kCases[] = {
        {"a file written in the folder",
         [](const TempFolder& h) { h.Write("ng/ids.txt", "Id1\n"); }},
        {"a file moved into the folder",
         [](const TempFolder& h) {
             h.Write("elsewhere.txt", "Id1\n");
             std::filesystem::rename(h.Path("elsewhere.txt"), h.Path("ng/ids.txt"));
         }},
        {"an entry added",
         [](const TempFolder& h) { (void)AddNgEntry(h.Dir(), NgKind::Id, "Id1"); }},
        {"a folder put in place",
         [](const TempFolder& h) {
             std::filesystem::remove(h.Path("ng"));
             h.Write("new/ids.txt", "Id1\n");
             std::filesystem::rename(h.Path("new"), h.Path("ng"));
         }},
    };
    for (const Case& c : kCases) {
        TempFolder home;
        NgLists lists;
        LoadNgLists(home.Dir(), &lists);  // no folder
        EXPECT_TRUE(NgListsEmpty(lists)) << c.what;
        std::filesystem::create_directory(home.Path("ng"));
        // Past the file system clock's tick, so that the empty folder is kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int i = 0; i < 2; i++) {
            LoadNgLists(home.Dir(), &lists);
            EXPECT_TRUE(NgListsEmpty(lists)) << c.what;
        }
        c.make(home);
        LoadNgLists(home.Dir(), &lists);
        EXPECT_EQ(lists.ids, (std::vector<std::string>{"Id1"})) << c.what;
    }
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
