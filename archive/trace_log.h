// The visit trace: every thread page served becomes one HTML table row in the
// client's trace folder, in page files listed by index files listed by a main file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// A page file holds this many visits, an index file this many page files.
inline constexpr int kTraceRowsPerFile = 10000;

// The five numbers of the counters file.
struct TraceCounters {
    int a = 1;  // current page file
    int b = 1;  // visit within page file a
    int c = 1;  // current index file (1 is "tracelog.log")
    int d = 1;  // page file a within index file c
    int e = 0;  // rows written to the main file
};

// Reads the counters file at `path` into *out. Returns false, with *out the
// numbers of a first visit, when the file does not exist; a file that exists
// but does not open, or a missing line, gives 0 for that number.
[[nodiscard]] bool ReadTraceCounters(const std::string& path, TraceCounters* out);
// Moves the counters read from an existing file on by one visit. Returns true
// for the restart mark (the third number was 0: the file was damaged).
[[nodiscard]] bool AdvanceTraceCounters(TraceCounters* c);

// The user's posts in a post log: the lines (in pieces of at most 1023 bytes)
// that begin with "kelmor@["; 0 when the file does not open.
[[nodiscard]] int CountOwnPosts(const std::string& postLogPath);
// Local time as the rows show it: "%Y/%m/%d %H:%M (%a)".
[[nodiscard]] std::string TraceTimeText(std::time_t when);

// One visit's row of the trace, made ready before the request lock: what does
// not depend on the trace's counters (which are read under it). The thread
// page counts the own posts (CountOwnPosts) and takes the time text
// (TraceTimeText) beforehand, so that only the trace's own files are read and
// written under the lock.
struct TraceVisit {
    std::string base;          // the trace folder + "/tracelog"
    std::string countersPath;  // base + ".tmp"
    std::string time;
    std::string rowTail;  // the row after its number cell
};
// One visit of a thread page: `count` res, the thread's title, its read.cgi
// URL and the user's posts in it.
[[nodiscard]] TraceVisit PrepareVisit(std::string_view traceFolder, std::string_view host,
                                      std::string_view board, std::string_view key, int count,
                                      std::string_view title, std::string_view threadUrl,
                                      int ownPosts, std::string_view timeText);
// Reads and advances the counters and writes the visit's rows (under the lock).
// Files that do not open are skipped; the counters are saved only when the
// page file took the row.
void WriteVisit(const TraceVisit& visit);
// Both at once, the own posts counted in the post log at `postLogPath`.
void RecordVisitAt(std::string_view traceFolder, std::string_view host, std::string_view board,
                   std::string_view key, int count, std::string_view title,
                   std::string_view threadUrl, const std::string& postLogPath,
                   std::string_view timeText);
