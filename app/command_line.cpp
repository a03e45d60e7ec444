// The command line; see command_line.h.
#include "app/command_line.h"

#include <charconv>

#include "base/text.h"

// "/waitterminate" or "-waitterminate", in any case (as the predecessor wait
// reads it).
static bool IsWaitTerminate(std::string_view arg) {
    return !arg.empty() && (arg[0] == '/' || arg[0] == '-') &&
           EqualsNoCase(arg.substr(1), "waitterminate");
}

// The value of an option that takes one: "--name=value" or the next argument.
// Returns 0 with *value, or -1 when there is none.
static int OptionValue(const std::vector<std::string>& args, size_t* i, std::string_view name,
                       std::string* value) {
    std::string_view arg = args[*i];
    if (arg.size() > name.size() && arg[name.size()] == '=') {
        value->assign(arg.substr(name.size() + 1));
        return 0;
    }
    if (*i + 1 >= args.size())
        return -1;
    *i += 1;
    *value = args[*i];
    return 0;
}

static bool IsOption(std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
}

int ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
    *out = CommandLine{};
    for (size_t i = 0; i < args.size(); i++) {
        std::string_view arg = args[i];
        if (IsWaitTerminate(arg)) {
            i++;  // the process id, read by the predecessor wait
            continue;
        }
        size_t first = i;
        if (arg == "--help" || arg == "-h") {
            out->help = true;
        } else if (arg == "--version") {
            out->version = true;
        } else if (arg == "--verbose" || arg == "-v") {
            out->verbose = true;
        } else if (arg == "--reindex") {
            out->reindex = true;
        } else if (IsOption(arg, "--home")) {
            if (OptionValue(args, &i, "--home", &out->home) == -1 || out->home.empty()) {
                *error = "--home needs a folder";
                return -1;
            }
        } else if (IsOption(arg, "--port")) {
            std::string value;
            int port = 0;
            bool ok = OptionValue(args, &i, "--port", &value) == 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (!ok || ec != std::errc() || end != value.data() + value.size() || port < 1 ||
                port > 65535) {
                *error = "--port needs a port number from 1 to 65535";
                return -1;
            }
            out->port = port;
        } else {
            *error = "unknown option '" + std::string(arg) + "' (see --help)";
            return -1;
        }
        for (size_t k = first; k <= i; k++)
            out->restartArgs.push_back(args[k]);
    }
    return 0;
}

std::string UsageText(std::string_view program) {
    std::string p(program);
    return "usage: " + p +
           " [--home DIR] [--port N] [--verbose]\n"
           "       " +
           p +
           " --help | --version\n"
           "       " +
           p +
           " [--home DIR] --reindex\n"
           "\n"
           "Kelmor, the local HTTP proxy for the BBS. It runs until it is stopped\n"
           "(Ctrl-C or SIGTERM) and says on stderr where it listens.\n"
           "\n"
           "  --home DIR  the folder that holds skin/kelmor.ini (and the archive);\n"
           "              also KELMOR_HOME. Without it: the current folder when it\n"
           "              holds skin/kelmor.ini, else ~/.config/kelmor for the\n"
           "              settings and ~/.local/share/kelmor for the archive\n"
           "              ($XDG_CONFIG_HOME, $XDG_DATA_HOME), made on first run\n"
           "  --port N    listen on port N (default: the ini key listen, else 1121)\n"
           "  --verbose   also print a line for every connection\n"
           "  --reindex   rebuild the search index from the archive, then end\n"
           "              (with the proxy stopped)\n"
           "  --help      print this text\n"
           "  --version   print the version\n"
           "\n"
           "Browser setting: http://127.0.0.1:1121/proxy2.pac (automatic proxy\n"
           "configuration); help page: http://127.0.0.1:1121/skin/kelmor.html\n";
}
