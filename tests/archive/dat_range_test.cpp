// Differential dat fetch: where a ranged request starts, and which answers
// join the stored thread.
#include "archive/dat_range.h"

#include <gtest/gtest.h>

namespace {

const std::string kRes1 = "a<><>d ID:x<>one<>Title\n";
const std::string kRes2 = "b<><>d ID:y<>two<>\n";
const std::string kRes3 = "c<><>d ID:z<>three<>\n";

struct StartCase {
    const char* what;
    std::string stored;
    long long want;
};

TEST(DatRange, StartAtTheLineFeedBeforeTheLastLine) {
    const StartCase kCases[] = {
        {"two res", kRes1 + kRes2, (long long)kRes1.size() - 1},
        {"three res", kRes1 + kRes2 + kRes3, (long long)(kRes1 + kRes2).size() - 1},
        {"empty", "", -1},
        {"one line only", kRes1, -1},
        {"no final line feed", kRes1 + "b<><>d ID:y<>two<>", -1},
        {"last line no res", kRes1 + "just text\n", -1},
    };
    for (const StartCase& c : kCases)
        EXPECT_EQ(DatRangeStart(c.stored), c.want) << c.what;
}

struct JoinCase {
    const char* what;
    std::string part;
    long long total;  // -1: the answer names none
    int want;
    std::string whole;
};

TEST(DatRange, JoinsOnlyWhatRepeatsTheStoredEnd) {
    const std::string stored = kRes1 + kRes2;
    const long long from = (long long)kRes1.size() - 1;
    const std::string overlap = "\n" + kRes2;
    const long long end = (long long)stored.size();
    const JoinCase kCases[] = {
        {"nothing new", overlap, end, 0, stored},
        {"one new res", overlap + kRes3, end + (long long)kRes3.size(), 0, stored + kRes3},
        {"no total named", overlap + kRes3, -1, 0, stored + kRes3},
        {"half a res at the end", overlap + "c<><>d ID:z<>thr", -1, 0, stored + "c<><>d ID:z<>thr"},
        {"total disagrees", overlap + kRes3, end, -1, ""},
        {"last line changed", "\nB<><>d ID:y<>two<>\n" + kRes3, -1, -1, ""},
        {"shifted by one byte", "x\n" + kRes2 + kRes3, -1, -1, ""},
        {"new part no res", overlap + "garbage\n", -1, -1, ""},
        {"shorter than the overlap", "\nb<>", -1, -1, ""},
    };
    for (const JoinCase& c : kCases) {
        std::string whole = "untouched";
        EXPECT_EQ(JoinDatRange(stored, from, c.part, c.total, &whole), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(whole, c.whole) << c.what;
        }
    }
}

TEST(DatRange, ContentRangeValues) {
    struct Case {
        const char* value;
        int want;
        long long first, total;
    };
    const Case kCases[] = {
        {"bytes 10-99/100", 0, 10, 100}, {" bytes 0-0/1", 0, 0, 1}, {"BYTES 5-9/*", 0, 5, -1},
        {"bytes */100", -1, 0, 0},       {"items 1-2/3", -1, 0, 0}, {"bytes 1-2", -1, 0, 0},
        {"bytes x-2/3", -1, 0, 0},
    };
    for (const Case& c : kCases) {
        long long first = 0, total = 0;
        EXPECT_EQ(ParseContentRange(c.value, &first, &total), c.want) << c.value;
        if (c.want == 0) {
            EXPECT_EQ(first, c.first) << c.value;
            EXPECT_EQ(total, c.total) << c.value;
        }
    }
}

}  // namespace
