// The command line: every option, its errors, and what a restart is given.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(ParseCommandLine, Options) {
    struct Case {
        Args args;
        bool help, version, verbose;
        const char* home;
        int port;
        Args restart;
    };
    const Case cases[] = {
        {{}, false, false, false, "", 0, {}},
        {{"--help"}, true, false, false, "", 0, {"--help"}},
        {{"-h"}, true, false, false, "", 0, {"-h"}},
        {{"--version"}, false, true, false, "", 0, {"--version"}},
        {{"--verbose", "-v"}, false, false, true, "", 0, {"--verbose", "-v"}},
        {{"--home", "/h"}, false, false, false, "/h", 0, {"--home", "/h"}},
        {{"--home=/h"}, false, false, false, "/h", 0, {"--home=/h"}},
        {{"--port", "8080"}, false, false, false, "", 8080, {"--port", "8080"}},
        {{"--port=1"}, false, false, false, "", 1, {"--port=1"}},
        {{"--port", "2", "/waitterminate", "42", "--verbose"},
         false,
         false,
         true,
         "",
         2,
         {"--port", "2", "--verbose"}},
        {{"-WAITTERMINATE", "7", "--home", "x"}, false, false, false, "x", 0, {"--home", "x"}},
        {{"/waitterminate"}, false, false, false, "", 0, {}},
    };
    for (const Case& c : cases) {
        CommandLine cl;
        std::string error;
        ASSERT_EQ(ParseCommandLine(c.args, &cl, &error), 0) << error;
        EXPECT_EQ(cl.help, c.help);
        EXPECT_EQ(cl.version, c.version);
        EXPECT_EQ(cl.verbose, c.verbose);
        EXPECT_EQ(cl.home, c.home);
        EXPECT_EQ(cl.port, c.port);
        EXPECT_EQ(cl.restartArgs, c.restart);
    }
}

TEST(ParseCommandLine, Errors) {
    struct Case {
        Args args;
        const char* says;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unknown option 'stray'"},
        {{"waitterminate", "1"}, "unknown option 'waitterminate'"},
        {{"--home"}, "--home needs a folder"},
        {{"--home="}, "--home needs a folder"},
        {{"--port"}, "--port needs"},
        {{"--port", "0"}, "--port needs"},
        {{"--port", "65536"}, "--port needs"},
        {{"--port", "12x"}, "--port needs"},
        {{"--portx"}, "unknown option"},
    };
    for (const Case& c : cases) {
        CommandLine cl;
        std::string error;
        EXPECT_EQ(ParseCommandLine(c.args, &cl, &error), -1) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(UsageText, NamesEveryOption) {
    std::string text = UsageText("kelmor");
    for (const char* option :
         {"--home", "--port", "--verbose", "--help", "--version", "--reindex", "KELMOR_HOME"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
