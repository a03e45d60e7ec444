// Visit trace logs; see trace_log.h.
#include "archive/trace_log.h"

#include <cstdio>

#include "base/html_escape.h"
#include "base/http_message.h"
#include "base/text_file.h"

static constexpr std::string_view kCallOpen =
    "<script language=\"javascript\">javascript:kelmorsrvip('";
static constexpr std::string_view kCallClose = "');</script>";
static constexpr std::string_view kPostMarker = "kelmor@[";

// A counter line is read as at most 9 characters.
static constexpr size_t kCounterChars = 9;
// Post logs are read as pieces of at most this many bytes.
static constexpr size_t kPostPieceBytes = 1023;

// The counters of the file's text: five lines, each a number.
static void ParseTraceCounters(std::string_view text, TraceCounters* out) {
    *out = TraceCounters{};
    int values[5] = {0, 0, 0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 5 && pos < text.size(); i++) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string::npos ? text.size() : lf;
        std::string_view line = text.substr(pos, end - pos);
        if (line.size() > kCounterChars)
            line = line.substr(0, kCounterChars);
        values[i] = int(LeadingDecimal(line));
        pos = lf == std::string::npos ? text.size() : lf + 1;
    }
    out->a = values[0];
    out->b = values[1];
    out->c = values[2];
    out->d = values[3];
    out->e = values[4];
}

bool ReadTraceCounters(const std::string& path, TraceCounters* out) {
    std::string text;
    // Read first: the file is there on every visit but the first.
    const bool read = ReadTextFile(path, &text) == 0;
    if (!read && !FileExists(path)) {
        *out = TraceCounters{};
        return false;
    }
    ParseTraceCounters(read ? std::string_view(text) : std::string_view(), out);
    return true;
}

// One more page file within the index file; the index file fills up too.
static void NextPageFileInIndex(TraceCounters* c) {
    c->d++;
    if (c->d > kTraceRowsPerFile) {
        c->d = 1;
        c->c++;
    }
}

bool AdvanceTraceCounters(TraceCounters* c) {
    if (c->c == 0) {
        // An unreadable file: start a fresh index file rather than append to
        // numbers that can no longer be trusted.
        c->a++;
        c->b = 1;
        c->c = 2;
        c->d = 1;
        return true;
    }
    c->b++;
    if (c->b > kTraceRowsPerFile) {
        c->b = 1;
        c->a++;
        NextPageFileInIndex(c);
    } else if (c->b == 1) {
        NextPageFileInIndex(c);
    }
    return false;
}

int CountOwnPosts(const std::string& postLogPath) {
    std::string text;
    if (ReadTextFile(postLogPath, &text) == -1)
        return 0;
    int count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        if (end - pos > kPostPieceBytes)
            end = pos + kPostPieceBytes;
        if (std::string_view(text).substr(pos, end - pos).starts_with(kPostMarker))
            count++;
        pos = end;
    }
    return count;
}

std::string TraceTimeText(std::time_t when) {
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr)
        return std::string();
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M (%a)", &local);
    return std::string(buf, n);
}

// printf into a std::string; every format here is our own.
template <class... Args> static std::string Format(const char* fmt, Args... args) {
    int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0)
        return std::string();
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(size_t(n));
    return out;
}

static std::string IndexCall(int c) {
    std::string open(kCallOpen), close(kCallClose);
    if (c == 1)
        return Format("%s%s', '/%s/%s.log', '%s.log', '%s%s", open.c_str(), "/wlog", "tracelog",
                      "tracelog", "tracelog", "logko", close.c_str());
    return Format("%s%s', '/%s/%s_chd%04d.log', '%s_chd%04d.log', '%s%s", open.c_str(), "/wlog",
                  "tracelog", "tracelog", c, "tracelog", c, "logko", close.c_str());
}

static std::string PageFileCall(int a) {
    std::string open(kCallOpen), close(kCallClose);
    return Format("%s%s', '/%s/%s_%09d.log', '%s_%09d.log', '%s%s", open.c_str(), "/wlog",
                  "tracelog", "tracelog", a, "tracelog", a, "logmain", close.c_str());
}

static std::string ThreadFileCall(std::string_view host, std::string_view board,
                                  std::string_view key, const char* ext, int number,
                                  const char* kind) {
    std::string open(kCallOpen), close(kCallClose);
    std::string h(host), b(board), k(key);
    std::string fmt = std::string("%s%s', '/%s/%s/%s.") + ext + "', '%d', '%s%s";
    return Format(fmt.c_str(), open.c_str(), "/wlog", h.c_str(), b.c_str(), k.c_str(), number, kind,
                  close.c_str());
}

static std::string IndexFilePath(const std::string& base, int c) {
    if (c == 1)
        return base + ".log";
    return base + Format("_chd%04d.log", c);
}

TraceVisit PrepareVisit(std::string_view traceFolder, std::string_view host, std::string_view board,
                        std::string_view key, int count, std::string_view title,
                        std::string_view threadUrl, int ownPosts, std::string_view timeText) {
    TraceVisit v;
    v.base = std::string(traceFolder) + "/tracelog";
    v.countersPath = v.base + ".tmp";
    v.time = std::string(timeText);
    std::string titleLink;
    titleLink.append("<a href=\"").append(threadUrl).append("\" target=_trace1>");
    // The title is the BBS's text and the table is shown on the proxy's own
    // address: its markup must stay text there.
    titleLink.append(EscapeHtmlKeepEntities(title)).append("</a>");
    std::string datCall = ThreadFileCall(host, board, key, "dat", count, "datlog");
    std::string txtCall =
        ownPosts >= 1 ? ThreadFileCall(host, board, key, "txt", ownPosts, "txtlog") : std::string();
    // Joined piece by piece: the title is bytes from the BBS and may hold a NUL.
    std::string& tail = v.rowTail;
    tail.append(v.time).append("</td><td>").append(datCall).append("</td><td>").append(txtCall);
    tail.append("</td><td>").append(board).append("</td><td width=1680>").append(titleLink);
    tail.append("</td></tr>\n");
    return v;
}

void WriteVisit(const TraceVisit& v) {
    const std::string& base = v.base;
    const std::string& time = v.time;
    TraceCounters c;
    bool restart = false;
    // The counters are read and rewritten through one descriptor when they
    // can be (a regular file), else by path as on the first visit.
    TextFileInPlace counters;
    std::string text;
    if (counters.Open(v.countersPath, &text)) {
        ParseTraceCounters(text, &c);
        restart = AdvanceTraceCounters(&c);
    } else if (ReadTraceCounters(v.countersPath, &c)) {
        restart = AdvanceTraceCounters(&c);
    }

    if ((c.b == 1 && c.d == 1) || restart) {
        std::string rows;
        int e = c.e;
        if (restart) {
            e = 2;
            rows += Format("<tr><td>%d %s %s</td></tr>\n", 1, time.c_str(), IndexCall(1).c_str());
            rows += Format("<tr><td>%d %s %s</td></tr>\n", 2, time.c_str(), IndexCall(c.c).c_str());
        } else {
            e = c.e + 1;
            rows += Format("<tr><td>%d %s %s</td></tr>\n", e, time.c_str(), IndexCall(c.c).c_str());
        }
        if (AppendTextFile(base + "_main.log", rows) == 0)
            c.e = e;
    }
    if (c.b == 1) {
        std::string row = Format("<tr><td>%02d-%04d %s %s</td></tr>\n", c.e, c.d, time.c_str(),
                                 PageFileCall(c.a).c_str());
        (void)AppendTextFile(IndexFilePath(base, c.c), row);
    }
    // Only what the counters give is made here: the rest of the row, the
    // paths and the time came ready (the request lock is held).
    std::string row = Format("<tr><td>%d</td><td>", c.b).append(v.rowTail);
    if (AppendTextFile(base + Format("_%09d.log", c.a), row) == -1)
        return;
    // Rewritten in place: a new file per visit would free a block per visit.
    // A file that was not taken in place (none yet, a link, a file not open
    // for reading and writing) is replaced whole.
    const std::string fresh = Format("%d\n%d\n%d\n%d\n%d\n", c.a, c.b, c.c, c.d, c.e);
    (void)(counters.IsOpen() ? counters.Overwrite(fresh)
                             : WriteTextFileWhole(v.countersPath, fresh));
}

void RecordVisitAt(std::string_view traceFolder, std::string_view host, std::string_view board,
                   std::string_view key, int count, std::string_view title,
                   std::string_view threadUrl, const std::string& postLogPath,
                   std::string_view timeText) {
    WriteVisit(PrepareVisit(traceFolder, host, board, key, count, title, threadUrl,
                            CountOwnPosts(postLogPath), timeText));
}
