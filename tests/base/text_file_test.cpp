// Text files: line ends in memory and on disk, reading a file whole, and
// TextFileInPlace (the text in place of the old, in the same file).
#include "base/text_file.h"

#include <gtest/gtest.h>

#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace {

ino_t InodeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The line-end rules byte by byte, as the reference for the faster forms.
std::string MemoryTextByBytes(std::string_view disk) {
    std::string out;
    for (size_t i = 0; i < disk.size(); i++)
        if (!(disk[i] == '\r' && i + 1 < disk.size() && disk[i + 1] == '\n'))
            out.push_back(disk[i]);
    return out;
}
std::string DiskTextByBytes(std::string_view memory) {
    std::string out;
    for (char c : memory) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

TEST(TextFile, LineEndsBothWays) {
    std::vector<std::string> texts = {"",         "\r",         "\n",
                                      "\r\n",     "\r\r\n",     "a\rb",
                                      "a\r\nb\r", "\n\n\r\n\r", std::string("x\0\r\n", 4)};
    std::mt19937 random(99);
    for (int i = 0; i < 300; i++) {
        std::string t(random() % 200, 'a');
        for (char& c : t)
            c = "ab\r\n"[random() % 4];
        texts.push_back(t);
    }
    TempFolder f;
    for (const std::string& t : texts) {
        EXPECT_EQ(ToMemoryText(t), MemoryTextByBytes(t)) << t;
        EXPECT_EQ(ToDiskText(t), DiskTextByBytes(t)) << t;
        f.Write("t.txt", t);
        std::string read = "old";
        ASSERT_EQ(ReadTextFile(f.Path("t.txt"), &read), 0);
        EXPECT_EQ(read, MemoryTextByBytes(t)) << t;
        ASSERT_EQ(ReadBinaryFile(f.Path("t.txt"), &read), 0);
        EXPECT_EQ(read, t);
    }
    // Bigger than any first guess of the size.
    const std::string big(300000, '\n');
    f.Write("big.txt", big);
    std::string read;
    ASSERT_EQ(ReadBinaryFile(f.Path("big.txt"), &read), 0);
    EXPECT_EQ(read, big);
    EXPECT_EQ(ReadTextFile(f.Path("missing.txt"), &read), -1);
    EXPECT_EQ(ReadTextFile(f.Dir(), &read), -1);
}

// Read and rewritten through one descriptor: the same text as ReadTextFile
// reads, the new text written as text in the same file; anything but a
// regular file is left to the path functions (nothing opened, nothing changed).
TEST(TextFileInPlace, ReadThenRewrittenOrLeftToThePaths) {
    struct Case {
        const char* what;
        const char* before;
        const char* text;
        const char* want;
    };
    const Case kCases[] = {
        {"shorter", "12\r\n345\r\n6\r\n", "1\n2\n", "1\r\n2\r\n"},
        {"longer", "1\r\n", "10\n200\n", "10\r\n200\r\n"},
        {"same length", "1\r\n2\r\n", "3\n4\n", "3\r\n4\r\n"},
        {"empty text", "abc", "", ""},
        {"empty before", "", "3\n", "3\r\n"},
        {"bare LF kept", "a\nb\r\n", "c\n", "c\r\n"},
    };
    for (const Case& c : kCases) {
        TempFolder f;
        f.Write("counters.tmp", c.before);
        const std::string path = f.Path("counters.tmp");
        const ino_t before = InodeOf(path);
        std::string byPath, inPlace;
        ASSERT_EQ(ReadTextFile(path, &byPath), 0);
        TextFileInPlace file;
        ASSERT_TRUE(file.Open(path, &inPlace)) << c.what;
        EXPECT_TRUE(file.IsOpen());
        EXPECT_EQ(inPlace, byPath) << c.what;
        ASSERT_EQ(file.Overwrite(c.text), 0) << c.what;
        EXPECT_EQ(f.Read("counters.tmp"), c.want) << c.what;
        EXPECT_EQ(InodeOf(path), before) << c.what;
        EXPECT_EQ(f.Files(), std::vector<std::string>{"counters.tmp"}) << c.what;
    }

    TempFolder f;
    f.Write("target", "keep");
    ASSERT_EQ(symlink(f.Path("target").c_str(), f.Path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(f.Path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(f.Path("dir").c_str(), 0755), 0);
    for (const char* name : {"link", "fifo", "dir", "missing"}) {
        TextFileInPlace file;
        std::string text = "untouched";
        EXPECT_FALSE(file.Open(f.Path(name), &text)) << name;
        EXPECT_FALSE(file.IsOpen()) << name;
        EXPECT_EQ(text, "untouched") << name;
    }
    EXPECT_EQ(f.Read("target"), "keep");
}

}  // namespace
