// The program's one-line reports; see diagnostics.h.
#include "base/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <string>

std::atomic<bool> gVerboseLog{false};

static std::string gProgramName = "kelmor";

void SetLogProgramName(std::string_view name) { gProgramName.assign(name); }

void LogEvent(LogLevel level, const char* format, ...) {
    const char* word = level == LogLevel::Info      ? "info"
                       : level == LogLevel::Warning ? "warning"
                                                    : "error";
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // One write, so that lines of different threads do not mix.
    std::string line = gProgramName + ": " + word + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
