// FindBytes against string_view::find: the vector loops (16 and 32 places at
// a time), their tails and the byte loop must all give the same first hit.
#include "base/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(FindBytes, Cases) {
    struct Case {
        std::string_view hay;
        std::string_view needle;
        size_t from;
    };
    const Case kCases[] = {
        {"", "", 0},
        {"", "a", 0},
        {"abc", "", 3},
        {"abc", "", 4},
        {"abc", "c", 0},
        {"abc", "abcd", 0},
        {"a<>b<>c", "<>", 0},
        {"a<>b<>c", "<>", 2},
        {"a<>b<>c", "<>", 5},
        {"ttp://x http://y", "http://", 0},
        {"<br> <br> <a href", "<a", 1},
        {std::string_view("a\0b\0c", 5), std::string_view("\0c", 2), 0},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(FindBytes(c.hay, c.needle, c.from), c.hay.find(c.needle, c.from))
            << c.hay << " / " << c.needle << " from " << c.from;
}

// Hays of a three-letter alphabet hold many near misses (first and last byte
// right, a middle byte wrong) at every offset from a vector's start.
TEST(FindBytes, AgreesWithFindOnNearMisses) {
    std::mt19937 random(12345);
    auto text = [&](size_t n) {
        std::string s(n, 'a');
        for (char& c : s)
            c = "abc"[random() % 3];
        return s;
    };
    for (int round = 0; round < 3000; round++) {
        const std::string hay = text(random() % 300);
        for (size_t m : {1, 2, 3, 5, 8, 9, 17, 33}) {
            std::string needle = text(m);
            // Half the needles are taken from the hay, so that there is a hit.
            if (round % 2 == 0 && hay.size() >= m)
                needle = hay.substr(random() % (hay.size() - m + 1), m);
            const size_t from = hay.empty() ? 0 : random() % (hay.size() + 2);
            ASSERT_EQ(FindBytes(hay, needle, from), std::string_view(hay).find(needle, from))
                << hay << " / " << needle << " from " << from;
        }
    }
}

// One hit at each place of a long hay, its first and last byte elsewhere too.
TEST(FindBytes, EveryPlaceOfALongHay) {
    const std::string needle = "\"http://jump.bbs.test/";
    for (size_t at = 0; at < 200; at++) {
        std::string hay(260, '"');
        for (size_t k = 0; k < hay.size(); k += 3)
            hay[k] = '/';
        hay.replace(at, needle.size(), needle);
        hay.resize(std::max(hay.size(), at + needle.size()));
        EXPECT_EQ(FindBytes(hay, needle), std::string_view(hay).find(needle)) << at;
        EXPECT_EQ(FindBytes(hay, needle, at + 1), std::string_view(hay).find(needle, at + 1)) << at;
    }
}

}  // namespace
