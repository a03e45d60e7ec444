// Own posts: the post log's records and the time stamps of res and records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/own_posts.h"

namespace {

TEST(OwnPosts, Times) {
    struct Case {
        const char* text;
        long long want;  // seconds after 2009/05/01 00:00:00, -1 unreadable
        bool log;
    };
    const long long day = ResDateSeconds("2009/05/01(x) 00:00:00");
    ASSERT_NE(day, -1);
    const Case kCases[] = {
        {"2009/05/01(\x8b\xe0) 12:34:56.78", 45296, false},
        {"09/05/01(\x8b\xe0) 12:34:56", 45296, false},
        {" 2009/05/02(x) 00:00:01", 86401, false},
        {"2009/05/01", -1, false},
        {"2009/13/01(x) 00:00:00", -1, false},
        {"2009/05/01 PM 12:34:56", 45296, true},
        {"2009/05/01 AM 12:00:05", 5, true},
        {"2009/05/01 PM 01:00:00", 46800, true},
        {"2009/05/01 XM 01:00:00", -1, true},
    };
    for (const Case& c : kCases) {
        long long got = c.log ? PostLogSeconds(c.text) : ResDateSeconds(c.text);
        EXPECT_EQ(got == -1 ? -1 : got - day, c.want) << c.text;
    }
}

}  // namespace
