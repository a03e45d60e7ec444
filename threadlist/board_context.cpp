// Thread-list records and the local history of each thread; see board_context.h.
#include "threadlist/board_context.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "archive/url_model.h"
#include "base/config.h"
#include "base/folders.h"
#include "base/text_file.h"
#include "proxy/socket_io.h"
#include "threadlist/board_history.h"

namespace {

constexpr std::string_view kPostCountMarker = "kelmor@[";
// The read-count file holds one short number; a longer first line is cut.
constexpr size_t kMaxFirstLineBytes = 99;
// Post logs are counted in pieces of this size at most: only the start of
// each record matters.
constexpr size_t kPostLogPieceBytes = 9;

constexpr size_t npos = std::string_view::npos;

// Reads at most `limit` bytes of the file's first line in its memory form
// (CR LF read as LF), line feed included when it fits. Returns 0, or -1 when
// the file does not open or cannot be read.
int ReadFirstLine(const std::string& path, size_t limit, std::string* out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() == -1)
        return -1;
    out->clear();
    char buf[128];
    bool pendingCr = false;
    while (out->size() < limit) {
        ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n && out->size() < limit; i++) {
            char c = buf[i];
            if (pendingCr) {
                pendingCr = false;
                if (c != '\n')
                    out->push_back('\r');
                if (out->size() >= limit)
                    break;
            }
            if (c == '\r') {
                pendingCr = true;
                continue;
            }
            out->push_back(c);
            if (c == '\n')
                return 0;
        }
    }
    if (pendingCr && out->size() < limit)
        out->push_back('\r');
    return 0;
}

// Counts the pieces of the post log (in its memory form) that begin with the
// post-count marker; a piece ends after a line feed or after 9 bytes. A last
// piece cut short by the end of the file is not counted. Returns the count,
// or -1 when the file does not open.
long CountPostRecords(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() == -1)
        return -1;
    long count = 0;
    char piece[kPostLogPieceBytes];
    size_t pieceLen = 0;
    bool pendingCr = false;
    auto take = [&](char c) {
        piece[pieceLen++] = c;
        if (c == '\n' || pieceLen == kPostLogPieceBytes) {
            if (pieceLen >= kPostCountMarker.size() &&
                std::string_view(piece, kPostCountMarker.size()) == kPostCountMarker)
                count++;
            pieceLen = 0;
        }
    };
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            break;  // a read error ends the count like the end of the file
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (pendingCr) {
                pendingCr = false;
                if (c != '\n')
                    take('\r');
            }
            if (c == '\r') {
                pendingCr = true;
                continue;
            }
            take(c);
        }
    }
    return count;
}

// The files of a thread not looked up in a directory read: each is asked for.
constexpr unsigned kFilesUnknown = ~0u;

// Whether a thread file exists: from the directory read's bits, or asked.
bool ThreadFileExists(const std::string& path, unsigned files, unsigned bit) {
    return files == kFilesUnknown ? FileExists(path) : (files & bit) != 0;
}

// The thread's read-count file, stored thread file and post log, as the
// sorted view shows them. `base` is the board folder, "/" and the key.
ThreadHistory ReadThreadHistory(const std::string& base, unsigned files) {
    ThreadHistory h;
    const std::string readCountPath = base + ".red";
    if (ThreadFileExists(readCountPath, files, kHasReadCount) &&
        ReadFirstLine(readCountPath, kMaxFirstLineBytes, &h.firstLine) == 0) {
        h.readCountRead = true;
        // An empty read-count file still says the thread was opened once.
        if (h.firstLine.empty())
            h.firstLine.assign(1, '1');  // not = "1": GCC 12 -O2 warns falsely (-Wrestrict)
        else
            h.firstLine = std::string(TrimLineEnd(h.firstLine));
    }
    if (!h.readCountRead)
        return h;
    h.datExists = ThreadFileExists(base + ".dat", files, kHasStored);
    const std::string postLogPath = base + ".txt";
    if (ThreadFileExists(postLogPath, files, kHasPostLog)) {
        long count = CountPostRecords(postLogPath);
        if (count >= 0) {
            h.postLogRead = true;
            h.postRecords = count;
        }
    }
    return h;
}

}  // namespace

void ResetThreadListEntry(ThreadListEntry* entry) { *entry = ThreadListEntry{}; }

void ReleaseThreadListEntry(ThreadListEntry* entry) { *entry = ThreadListEntry{}; }

std::string_view BoardNameOfPath(std::string_view path) {
    size_t first = path.find('/');
    if (first == npos)
        return {};
    size_t second = path.find('/', first + 1);
    if (second == npos)
        return {};
    return path.substr(first + 1, second - first - 1);
}

void BuildBoardFolder(BoardContext* context, const StartLine& request, std::string_view logPath,
                      std::string_view clientAddress, std::string_view srvFamilyMode,
                      std::string_view host) {
    context->boardFolder.clear();
    std::string_view board = BoardNameOfPath(request.word2);
    // Host and board come from the browser's request: only names that stay a
    // single folder level may reach the path, and a path that would pass the
    // length limit is not built at all rather than ending the process.
    // The thread page and the post recorder keep nothing without a client
    // folder name, so there is no history to show either.
    std::string clientFolder = ClientFolderName(clientAddress, srvFamilyMode);
    if (logPath.empty() || clientFolder.empty() || !IsSafeHost(host) ||
        !IsSafeName(board, kMaxBoardBytes))
        return;
    std::string path(logPath);
    for (std::string_view part : {std::string_view(clientFolder), host, board}) {
        if (!PathPartFits(path, part) || AppendPathPart(&path, part) != Status::Ok)
            return;
    }
    context->boardFolder = std::move(path);
}

bool ReadCgiThreadLink(std::string_view target, std::string_view* href, std::string_view* key) {
    constexpr std::string_view kReadCgi = "read.cgi/";
    size_t r = target.find(kReadCgi);
    if (r == npos)
        return false;
    size_t board = r + kReadCgi.size();
    size_t boardEnd = target.find('/', board);
    if (boardEnd == npos || boardEnd == board)
        return false;
    size_t keyStart = boardEnd + 1;
    size_t keyEnd = target.find('/', keyStart);
    std::string_view k = target.substr(keyStart, keyEnd == npos ? npos : keyEnd - keyStart);
    if (!IsSafeName(k, kMaxKeyBytes))
        return false;
    *key = k;
    *href = target.substr(0, keyEnd == npos ? target.size() : keyEnd + 1);
    return true;
}

std::string ThreadLinkHref(std::string_view baseHref, std::string_view href) {
    // Only a read.cgi link can be absolute: classic targets keep their bytes.
    const bool absolute = href.find("://") != npos || href.substr(0, 1) == "/";
    if (absolute && href.find("read.cgi/") != npos)
        return std::string(href);
    std::string out(baseHref);
    out.append(href);
    return out;
}

long ReadThreadListLine(const BoardContext& context, std::string_view body, ThreadListEntry* entry,
                        long start, std::string_view boardLogUrl, int mode, int sawThreadLine,
                        std::string_view linkTarget, std::string_view baseHref) {
    ResetThreadListEntry(entry);
    if (start < 0 || size_t(start) >= body.size())
        return -1;
    size_t lineFeed = body.find('\n', size_t(start));
    if (lineFeed == npos)
        return -1;
    const long result = long(lineFeed);
    // Every search below stays inside this window: nothing past the line is read.
    std::string_view line = body.substr(size_t(start), lineFeed - size_t(start) + 1);
    if (mode != 0 || sawThreadLine == 0)
        entry->rawLine.assign(line);
    if (line.size() < 9)
        return result;
    if (line.size() < 20 || line.substr(0, 8) != "<a href=" ||
        line.substr(0, 19) == "<a href=\"javascript")
        return result;

    size_t q = line.find("=\"");
    if (q == npos)
        return result;
    size_t c = line.find("\">", q + 1);
    size_t s = line.find('/', q + 1);
    if (c == npos || s == npos)
        return result;
    size_t k = line.find(':', c + 1);
    size_t p = line.rfind('(');
    if (k == npos || p == npos)
        return result;
    size_t e = line.find(')', p + 1);
    if (e == npos)
        return result;
    // The pieces must follow each other as in "<a href=\"key/...\">n: title (count)":
    // a last "(" before the ":" would give the title a negative length, and a
    // "/" past the link target would take markup into the key.
    if (s > c || p < k)
        return result;

    // A board without a base element links its threads by their read.cgi
    // URL; the classic target is the key and a tail, relative to the base.
    size_t quote = line.find('"', q + 2);
    std::string_view target = line.substr(q + 2, std::min(quote, c) - (q + 2));
    std::string_view cgiHref, cgiKey;
    const bool readCgi = ReadCgiThreadLink(target, &cgiHref, &cgiKey);
    if (readCgi)
        entry->href.assign(cgiHref);
    else
        entry->href.assign(line.substr(q + 2, s - (q + 2) + 1));
    entry->number = int(LeadingDecimal(line.substr(c + 2, k - (c + 2))));
    entry->threadTitle.assign(line.substr(k + 1, p - (k + 1)));
    entry->resCount.assign(line.substr(p + 1, e - (p + 1)));

    if (mode == 1) {
        std::string& h = entry->linkHtml;
        h.append("<a href=\"").append(ThreadLinkHref(baseHref, entry->href)).append("\" target=");
        h.append(linkTarget).append(">").append(std::to_string(entry->number)).append(":");
        h.append(entry->threadTitle).append(" (").append(entry->resCount).append(")");
        h.append("</a>  ");
        return result;
    }

    if (readCgi)
        entry->key.assign(cgiKey);
    else
        entry->key.assign(line.substr(q + 2, s - (q + 2)));
    // Without a board folder (a board name that failed the checks) there is
    // no history to look up: the archive root must not be searched instead.
    if (context.boardFolder.empty())
        return result;
    // A key with a NUL would name another file than the listing shows.
    const ThreadHistory history =
        context.history && entry->key.find('\0') == npos
            ? FindThreadHistory(*context.history, entry->key, ReadThreadHistory)
            : ReadThreadHistory(context.boardFolder + "/" + entry->key, kFilesUnknown);
    const std::string& firstLine = history.firstLine;
    const bool readCountRead = history.readCountRead;
    if (readCountRead && history.datExists)
        entry->datLink.append(boardLogUrl).append(entry->key).append(".dat");
    entry->readCount = int(LeadingDecimal(firstLine));
    long long listed = LeadingDecimal(entry->resCount);
    // Compared, not subtracted: the board's count may be any number at all.
    entry->hasNew = (entry->readCount > 0 && listed > entry->readCount) ? 1 : 0;

    if (readCountRead && history.postLogRead) {
        entry->postCount = std::to_string(history.postRecords);
        entry->postLogLink.append(boardLogUrl).append(entry->key).append(".txt");
    }
    return result;
}
