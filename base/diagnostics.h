// The program's own one-line reports on stderr: "kelmor: LEVEL: text", for
// start, stop, restart and refusals; and the switch for the per-connection
// debugging lines.
#pragma once

#include <atomic>
#include <string_view>

enum class LogLevel { Info, Warning, Error };

// Set once at start from --verbose; read by workers without a lock.
extern std::atomic<bool> gVerboseLog;

// The program name that leads every report ("kelmor" unless set).
void SetLogProgramName(std::string_view name);
// Writes one report line: the program name, the level word ("info",
// "warning", "error") and the printf-formatted text, then a line feed.
void LogEvent(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
