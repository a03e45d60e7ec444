// The thread page service: turns the dat reply of a thread into the proxy's own
// thread page, stores the thread in the archive and records the visit.
#pragma once

#include <mutex>
#include <string_view>

#include "base/http_message.h"

struct ReadingSettings;  // archive/reading_marks.h

struct ThreadPageInput {
    std::string_view logPath;
    std::string_view traceFolder;  // client folder + "/tracelog"
    std::string_view clientAddress;
    std::string_view srvFamilyMode;
    std::string_view serverAddress;
    std::string_view host;  // the BBS host of the request
    int firefox = 0;
    std::string_view rangeText;
    std::string_view urlLog1;
    std::string_view headInsert;
    std::string_view utf8Boards;  // hosts whose dats are UTF-8, comma-separated
    int plainAnchors = 0;         // 1: plain-text reply anchors become links too
    bool https = false;           // the page came over https: its own links say https
    // Reading marks, NG filters and the styled opening; none without it.
    const ReadingSettings* reading = nullptr;
    // Held only while the archive is read and written (the request lock); the
    // page is rendered outside it. nullptr: no lock.
    std::mutex* archiveLock = nullptr;
};

// The res a range text asks for, and how reply anchors link.
struct ThreadRange {
    long long first = 1;
    long long last = 1000;
    int linkOut = 1;  // 0: anchors point into the page (a whole thread in Firefox)
};
// "" is 1 to 1000; "50" just 50; "1-100"; "-30" the last 30 lines and the one
// before them; "100-" 100 to 1000. lineCount is the number of LF in the dat.
[[nodiscard]] ThreadRange ComputeThreadRange(std::string_view rangeText, long long lineCount,
                                             int firefox);

// What the thread page hands on besides the page itself.
struct ThreadPageResult {
    // The read count the post recorder writes once the page went out: the
    // thread's res count when it grew and was stored, else 0 (write none).
    int newReadCount = 0;
};

// `request` holds the absolute dat URL. Replaces *replyBody with the page (and
// sets result->newReadCount, when result is given) and fixes "Content-Length"
// and "Content-Type" in *replyHeaders. Renders without a lock and takes in.archiveLock only to read
// and write the archive and the trace. A reply without
// Content-Length, a target without ".dat", a range text over 8 characters, or
// a host, board or key that fails the name checks (or whose paths would be too
// long) leaves the reply untouched and writes nothing. With an empty log path
// the page is built and nothing is written. A UTF-8 dat (DatIsUtf8) gives a
// UTF-8 page: its texts in UTF-8, labelled "charset=UTF-8" in the head insert
// and the Content-Type, and a form that posts UTF-8; the stored thread keeps
// the server's bytes either way.
// For a dat reply whose status is not 200: a redirect (3xx) is left as the
// server sent it; any other status keeps its status line and gets a short
// page in the skin's style saying that the server does not have the thread
// (status and reason), with a link to the stored copy in the log browser
// when the archive has one, and no validators (Cache-Control: no-cache).
// Nothing is written: no trace row, the stored thread and the read count
// stay. Returns 1 when the reply was such a reply (handled), 0 for a 200,
// which is the thread page's.
[[nodiscard]] int BuildMissingThreadReply(const StartLine& request, const ThreadPageInput& in,
                                          const StartLine& status, HeaderList* replyHeaders,
                                          Body* replyBody);

void BuildThreadPage(const StartLine& request, const ThreadPageInput& in, HeaderList* replyHeaders,
                     Body* replyBody, ThreadPageResult* result = nullptr);
