// The local pages answer on the browser's stream, whatever it is (a socket, a
// TLS stream): here an in-memory one.
#include <gtest/gtest.h>

#include "local/banner.h"
#include "proxy/byte_stream.h"

namespace {

TEST(LocalPages, AnswerOnTheClientStream) {
    MemoryStream own("");
    EXPECT_EQ(ServeBanner(own, "127.0.0.1"), Handled::Done);
    EXPECT_TRUE(own.output().starts_with("HTTP/1.0 200 OK\r\n")) << own.output();
    MemoryStream other("");
    EXPECT_EQ(ServeBanner(other, "example.test"), Handled::Declined);
    EXPECT_EQ(other.output(), "");
    MemoryStream pac("");
    HttpMessage notPac;
    notPac.startLine = {"GET", "/proxy2.pac?x", "HTTP/1.1"};
    EXPECT_EQ(ServeProxyPac(pac, notPac), Handled::Declined);
    EXPECT_EQ(pac.output(), "");
}

}  // namespace
