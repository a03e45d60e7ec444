// The board picture of the sorted list: kept while nothing in the folder
// changes, read anew after any change, whoever made it.
#include "threadlist/board_history.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/temp_folder.h"
#include "threadlist/board_context.h"

namespace {

// The history of key "1" as the sorted view shows it, read through the picture.
struct Shown {
    int readCount = 0;
    std::string datLink;
    std::string postCount;
};

Shown ShowThroughPicture(const std::string& folder) {
    BoardContext context;
    context.boardFolder = folder;
    context.history = LoadBoardHistory(folder);
    EXPECT_NE(context.history, nullptr);
    ThreadListEntry e;
    std::string_view body = "<a href=\"1/l50\">1: title (9)</a>\n";
    (void)ReadThreadListLine(context, body, &e, 0, "http://L/", 0, 1, "b", "");
    return {e.readCount, e.datLink, e.postCount};
}

TEST(BoardHistory, KeptWhileNothingChanges) {
    TempFolder folder;
    folder.Write("1.red", "4\r\n");
    auto first = LoadBoardHistory(folder.Dir());
    auto second = LoadBoardHistory(folder.Dir());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
}

struct ChangeCase {
    const char* what;
    void (*change)(const TempFolder& f);
    Shown want;
};

const ChangeCase kChanges[] = {
    {"read count rewritten in place",
     [](const TempFolder& f) { f.Write("1.red", "7\r\n"); },
     {7, "http://L/1.dat", "1"}},
    {"stored thread removed",
     [](const TempFolder& f) { std::filesystem::remove(f.Path("1.dat")); },
     {4, "", "1"}},
    {"post log appended",
     [](const TempFolder& f) {
         std::FILE* p = std::fopen(f.Path("1.txt").c_str(), "ab");
         std::fputs("kelmor@[b]\r\n", p);
         std::fclose(p);
     },
     {4, "http://L/1.dat", "2"}},
    {"read count renamed into place",
     [](const TempFolder& f) {
         f.Write("1.red.tmp", "9\r\n");
         std::filesystem::rename(f.Path("1.red.tmp"), f.Path("1.red"));
     },
     {9, "http://L/1.dat", "1"}},
    {"read count removed",
     [](const TempFolder& f) { std::filesystem::remove(f.Path("1.red")); },
     {0, "", ""}},
};

TEST(BoardHistory, EveryChangeIsSeen) {
    for (const ChangeCase& c : kChanges) {
        TempFolder folder;
        folder.Write("1.red", "4\r\n");
        folder.Write("1.dat", "a<>b<>c ID:x<>d<>t\r\n");
        folder.Write("1.txt", "kelmor@[a]\r\n");
        Shown before = ShowThroughPicture(folder.Dir());
        EXPECT_EQ(before.readCount, 4) << c.what;
        EXPECT_EQ(before.postCount, "1") << c.what;
        c.change(folder);
        Shown after = ShowThroughPicture(folder.Dir());
        EXPECT_EQ(after.readCount, c.want.readCount) << c.what;
        EXPECT_EQ(after.datLink, c.want.datLink) << c.what;
        EXPECT_EQ(after.postCount, c.want.postCount) << c.what;
    }
}

TEST(BoardHistory, FolderMadeAnewInThePlaceOfTheOld) {
    TempFolder root;
    root.Write("b/1.red", "4\r\n");
    EXPECT_EQ(ShowThroughPicture(root.Path("b")).readCount, 4);
    std::filesystem::rename(root.Path("b"), root.Path("old"));
    root.Write("b/1.red", "5\r\n");
    EXPECT_EQ(ShowThroughPicture(root.Path("b")).readCount, 5);
}

std::shared_ptr<const KeptListPage> Kept(const char* key, const char* input, const char* page) {
    auto kept = std::make_shared<KeptListPage>();
    kept->key = key;
    kept->input = input;
    kept->page = page;
    return kept;
}

TEST(BoardHistory, KeptPageOnlyForTheSameRequestAndPage) {
    TempFolder folder;
    folder.Write("1.red", "4\r\n");
    auto picture = LoadBoardHistory(folder.Dir());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(FindKeptPage(*picture, "k", "in"), nullptr);
    KeepPage(*picture, Kept("k", "in", "out"));
    struct Case {
        const char* key;
        const char* input;
        bool want;
    };
    const Case kCases[] = {{"k", "in", true}, {"k2", "in", false}, {"k", "in2", false}};
    for (const Case& c : kCases) {
        auto found = FindKeptPage(*picture, c.key, c.input);
        EXPECT_EQ(found != nullptr, c.want) << c.key << c.input;
        if (found) {
            EXPECT_EQ(found->page, "out");
        }
    }
    // A change in the folder gives a new picture, which keeps no page.
    folder.Write("1.red", "5\r\n");
    auto after = LoadBoardHistory(folder.Dir());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(FindKeptPage(*after, "k", "in"), nullptr);
}

// A page found stays whole while other requests put new pages in its place.
TEST(BoardHistory, FoundPageOutlivesItsReplacement) {
    TempFolder folder;
    folder.Write("1.red", "4\r\n");
    auto picture = LoadBoardHistory(folder.Dir());
    ASSERT_NE(picture, nullptr);
    KeepPage(*picture, Kept("k", "in", "first"));
    auto found = FindKeptPage(*picture, "k", "in");
    ASSERT_NE(found, nullptr);
    KeepPage(*picture, Kept("k", "in", "second"));
    EXPECT_EQ(found->page, "first");
    auto again = FindKeptPage(*picture, "k", "in");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->page, "second");
}

TEST(BoardHistory, MissingFolderHasNoPicture) {
    TempFolder root;
    EXPECT_EQ(LoadBoardHistory(root.Path("none")), nullptr);
}

}  // namespace
