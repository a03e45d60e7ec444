// The proxy's address and port filled into skin texts.
#include <gtest/gtest.h>

#include "base/config.h"

namespace {

TEST(FillServerMarkers, AddressAndPort) {
    struct Case {
        const char* in;
        int port;
        const char* want;
    };
    const Case cases[] = {
        {"http://KELMOR_SERVER_IP:1121/skin/a.css", 1121, "http://10.0.0.7:1121/skin/a.css"},
        {"http://KELMOR_SERVER_IP:1121/skin/a.css", 8080, "http://10.0.0.7:8080/skin/a.css"},
        {"PROXY KELMOR_SERVER_IP:KELMOR_SERVER_PORT", 1121, "PROXY 10.0.0.7:1121"},
        {"PROXY KELMOR_SERVER_IP:KELMOR_SERVER_PORT", 3128, "PROXY 10.0.0.7:3128"},
        {"KELMOR_SERVER_IP KELMOR_SERVER_IP", 3128, "10.0.0.7 10.0.0.7"},
        {"port 1121 stays", 3128, "port 1121 stays"},
        {"", 3128, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FillServerMarkers(c.in, "10.0.0.7", c.port), c.want) << c.in << " " << c.port;
    EXPECT_EQ(DefaultHeadInsert("10.0.0.7"), DefaultHeadInsert("10.0.0.7", 1121));
    EXPECT_NE(DefaultHeadInsert("10.0.0.7", 3128).find("http://10.0.0.7:3128/skin/style.css"),
              std::string::npos);
}

}  // namespace
