// The command line of kelmor and kelmor-tray: --help, --version, --home DIR,
// --port N, --verbose, --reindex, and the restart's "/waitterminate PID".
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CommandLine {
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool reindex = false;  // --reindex: rebuild the search index and end
    std::string home;      // --home DIR; "" when not given
    int port = 0;          // --port N; 0 when not given
    // The options again, without any "/waitterminate PID": what a restarted
    // instance is started with.
    std::vector<std::string> restartArgs;
};

// Reads `args` (without the program name). "--home DIR" and "--home=DIR",
// "--port N" and "--port=N" (1 to 65535) are both accepted; "/waitterminate"
// ("-" for "/", any case) and the argument after it are left to the
// predecessor wait. Returns 0, or -1 with *error one line saying what is wrong.
[[nodiscard]] int ParseCommandLine(const std::vector<std::string>& args, CommandLine* out,
                                   std::string* error);

// The text of --help for `program`.
[[nodiscard]] std::string UsageText(std::string_view program);
