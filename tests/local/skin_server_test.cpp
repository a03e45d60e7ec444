// The classification table of the local file handler.
#include "local/skin_server.h"

#include <gtest/gtest.h>

namespace {

TEST(ClassifyLocalTarget, Table) {
    struct Case {
        std::string_view target;
        LocalKind want;
    };
    const Case kCases[] = {
        {"/skin/new.png", LocalKind::Image},
        {"/skin/a.jpg", LocalKind::Image},
        {"/skin/a.gif", LocalKind::Image},
        {"/skin/sub/a.gif", LocalKind::Image},
        {"/skin/a.PNG", LocalKind::None},
        {"/skin/a.jpeg", LocalKind::None},
        {"/skin/style.css", LocalKind::StyleSheet},
        {"/skin/style.css?123", LocalKind::None},
        {"/skin/popup_other.js", LocalKind::Script},
        {"/skin/x.JS", LocalKind::None},
        {"/wlog/127.0.0.1/tracelog/tracelog_main.log", LocalKind::LogTable},
        {"/wlog/127.0.0.1/a.bbs.test/b/1.dat", LocalKind::StoredThread},
        {"/wlog/127.0.0.1/a.bbs.test/b/1.txt", LocalKind::TextView},
        {"/wlog/127.0.0.1/a.bbs.test/b/1.red", LocalKind::None},
        {"/wlog/x.html", LocalKind::None},
        {"/wlog/x.log?1", LocalKind::None},
        {"/wlog/style.css", LocalKind::None},
        {"/skin/x.log", LocalKind::None},
        {"/skin/x.dat", LocalKind::None},
        {"/SKIN/style.css", LocalKind::None},
        {"http://127.0.0.1:1121/skin/style.css", LocalKind::None},
        {"/skin", LocalKind::None},
        {"/skin/", LocalKind::None},
        {".js", LocalKind::None},
        {"", LocalKind::None},
        {"/", LocalKind::None},
        {"/proxy2.pac", LocalKind::None},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ClassifyLocalTarget(c.target), c.want) << c.target;
}

}  // namespace
