// Host and port splitting with bracketed IPv6 literals, and the proxy's own names.
#include "proxy/host_names.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitHostPort, NamesAddressesAndBrackets) {
    struct Case {
        const char* in;
        bool named;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"example.test", false, "example.test", ""},
        {"example.test:8080", true, "example.test", "8080"},
        {"example.test:", true, "example.test", ""},
        {"127.0.0.1:1121", true, "127.0.0.1", "1121"},
        {"[::1]:1121", true, "::1", "1121"},
        {"[::1]", false, "::1", ""},
        {"[2001:db8::5]:80", true, "2001:db8::5", "80"},
        {"[::1]x", false, "::1", ""},
        {"[::1", true, "[", ":1"},  // no closing bracket: split at the first colon
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host = "?", port = "?";
        EXPECT_EQ(SplitHostPort(c.in, &host, &port), c.named) << c.in;
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

TEST(IsOwnHost, LoopbackNamesAndNotedNames) {
    NoteOwnHostName("Desk-1");
    for (const char* own : {"127.0.0.1", "::1", "localhost", "LocalHost", "desk-1", "DESK-1"})
        EXPECT_TRUE(IsOwnHost(own)) << own;
    for (const char* other : {"127.0.0.2", "[::1]", "localhost.test", "desk", "", "0.0.0.0"})
        EXPECT_FALSE(IsOwnHost(other)) << other;
}

}  // namespace
