// Fresh pages: the validators and the expiry of a reply go, no-cache comes.
#include "base/fresh_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Live(const HeaderList& list) {
    std::vector<std::string> out;
    for (const HeaderEntry& e : list.entries)
        if (e.live)
            out.push_back(e.name + ":" + e.value);
    return out;
}

TEST(MakeFreshPage, DropsValidatorsAndExpiry) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> in;
        std::vector<std::string> want;
    };
    const Case kCases[] = {
        {"every kind",
         {{"Date", "d"},
          {"Last-Modified", "x"},
          {"ETag", "\"1\""},
          {"Expires", "y"},
          {"Cache-Control", "max-age=60"},
          {"Age", "5"},
          {"Content-Type", "text/plain"}},
         {"Date:d", "Content-Type:text/plain", "Cache-Control:no-cache"}},
        {"names in any case, twice",
         {{"etag", "a"}, {"ETAG", "b"}, {"cache-control", "public"}},
         {"Cache-Control:no-cache"}},
        {"nothing to drop", {{"Server", "s"}}, {"Server:s", "Cache-Control:no-cache"}},
        {"empty", {}, {"Cache-Control:no-cache"}},
    };
    for (const Case& c : kCases) {
        HeaderList h;
        for (const auto& [name, value] : c.in)
            AddHeader(&h, name, value);
        MakeFreshPage(&h);
        EXPECT_EQ(Live(h), c.want) << c.what;
    }
}

}  // namespace
