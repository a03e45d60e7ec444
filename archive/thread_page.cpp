// Thread page service; see thread_page.h.
#include "archive/thread_page.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "archive/reading_marks.h"
#include "archive/redirector_links.h"
#include "archive/res_renderer.h"
#include "archive/sjis_text.h"
#include "archive/text_charset.h"
#include "archive/trace_log.h"
#include "archive/url_model.h"
#include "archive/utf8_text.h"
#include "base/config.h"
#include "base/folders.h"
#include "base/fresh_page.h"
#include "base/html_escape.h"
#include "base/text.h"
#include "base/text_file.h"

static constexpr size_t npos = std::string_view::npos;
// A range text of more characters is no range the BBS would give.
static constexpr size_t kMaxRangeText = 8;
static constexpr size_t kMaxTitleBytes = 2047;
static constexpr size_t kMaxName4Bytes = 99;
// The read-count file's number is read from at most this many characters.
static constexpr size_t kMaxReadCountChars = 9;
// The name/mail file is read in pieces of at most this many bytes.
static constexpr size_t kMaxNameMailPiece = 99;
// A range may ask for millions of res of a huge reply; a page of 1000 res is
// about a megabyte, so past this size the page ends as if the range did.
static constexpr size_t kMaxPageBlockBytes = 64 * 1024 * 1024;

// The fixed texts of a thread page, in the dat's character set.
struct PageTexts {
    std::string_view pastLogMarker;
    std::string_view boardLinkTail;
    std::string_view threadListTail;
    std::string_view wholeThreadTail;
    std::string_view outsideLogTail;
    std::string_view outsideLogPlain;
    std::string_view localLogTail;
    std::string_view localLogPlain;
    std::string_view postButton;
    std::string_view nameField;
    std::string_view mailField;
};
static constexpr PageTexts kSjisTexts = {
    kArcPastLogMarker,  kArcBoardLinkTail,   kArcThreadListTail, kArcWholeThreadTail,
    kArcOutsideLogTail, kArcOutsideLogPlain, kArcLocalLogTail,   kArcLocalLogPlain,
    kArcPostButton,     kArcNameField,       kArcMailField,
};
static constexpr PageTexts kUtf8Texts = {
    kArcU8PastLogMarker,  kArcU8BoardLinkTail,   kArcU8ThreadListTail, kArcU8WholeThreadTail,
    kArcU8OutsideLogTail, kArcU8OutsideLogPlain, kArcU8LocalLogTail,   kArcU8LocalLogPlain,
    kArcU8PostButton,     kArcU8NameField,       kArcU8MailField,
};

ThreadRange ComputeThreadRange(std::string_view rangeText, long long lineCount, int firefox) {
    ThreadRange r;
    if (rangeText.empty()) {
        r.first = 1;
        r.last = 1000;
    } else {
        size_t dash = rangeText.find('-');
        if (dash == npos) {
            r.first = r.last = LeadingDecimal(rangeText);
        } else {
            r.first = LeadingDecimal(rangeText.substr(0, dash));
            r.last = LeadingDecimal(rangeText.substr(dash + 1));
            if (r.first == 0) {
                r.first = lineCount - r.last;
                r.last = lineCount;
            }
            if (r.last == 0)
                r.last = 1000;
        }
    }
    r.linkOut = (firefox == 1 && r.first == 1 && r.last >= lineCount) ? 0 : 1;
    return r;
}

// The next piece of `text` as fgets with a buffer of maxBytes + 1 gives it:
// up to and including an LF, at most maxBytes bytes.
static std::string_view NextPiece(std::string_view text, size_t* pos, size_t maxBytes) {
    if (*pos >= text.size())
        return std::string_view();
    size_t lf = text.find('\n', *pos);
    size_t end = lf == npos ? text.size() : lf + 1;
    end = std::min(end, *pos + maxBytes);
    std::string_view piece = text.substr(*pos, end - *pos);
    *pos = end;
    return piece;
}

// A folder the thread may be stored in: made when missing. A name already
// taken by a file is refused.
static bool UsableFolder(const std::string& path) {
    if (IsFolder(path))
        return true;
    if (FileExists(path))
        return false;
    return EnsureFolder(path) == 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The LF bytes of text[0, n) 32 at a time; *done receives how far it went.
__attribute__((target("avx2"))) static long long CountLineFeedsAvx2(const char* p, size_t n,
                                                                    size_t* done) {
    const __m256i lf = _mm256_set1_epi8('\n');
    long long count = 0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        count += __builtin_popcount(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf))));
    }
    *done = i;
    return count;
}
#endif

// The LF bytes of the dat: 32 bytes at a time where the processor can (a
// memchr call per line costs more than the line's bytes), the rest by memchr.
static long long CountLineFeeds(std::string_view text) {
    long long n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        size_t done = 0;
        n = CountLineFeedsAvx2(p, text.size(), &done);
        p += done;
    }
#endif
    while (p < end) {
        const void* lf = std::memchr(p, '\n', size_t(end - p));
        if (lf == nullptr)
            break;
        n++;
        p = static_cast<const char*>(lf) + 1;
    }
    return n;
}

// About the page's final size, from the part of the dat the range shows: a
// res block is some 600 bytes of markup around its fields, and links and
// anchors in a message can about double its text.
static size_t PageEstimate(size_t datBytes, long long lineCount, const ThreadRange& range,
                           size_t headBytes) {
    long long first = std::max<long long>(range.first, 1);
    long long last = std::min<long long>(range.last, lineCount);
    long long shown = last >= first ? last - first + 2 : 1;
    if (lineCount <= 0 || shown > lineCount)
        shown = std::max<long long>(lineCount, 1);
    const double share = lineCount > 0 ? double(shown) / double(lineCount) : 1.0;
    const double bytes = 2.0 * share * double(datBytes) + 640.0 * double(shown);
    const double cap = double(kMaxPageBlockBytes) + double(datBytes);
    return size_t(std::min(bytes, cap)) + headBytes + 4096;
}

// Whether the page holds a link through the redirector, found while the page
// is written instead of by a search of the whole page after it. The link's
// pattern ("\"http://REDIRECTOR/") always holds "://", and for a redirector
// without "<" or ">" it holds neither: it cannot run from one part of the page
// into the next, since the head ends with a tag and every res block (with the
// divider before it) and the tail start and end with one, so each part is
// looked at alone. And all the "://" of a res block come from its dat line
// (the block's markup and the message passes add none, but for the Be link),
// so a block whose line has none and that has no Be link is not looked at.
class RedirectorWatch {
  public:
    explicit RedirectorWatch(std::string_view redirector) {
        if (redirector.empty())
            return;
        pattern_ = RedirectorLinkPattern(redirector);
        byParts_ = redirector.find_first_of("<>") == npos;
    }
    // A part of the page just written: the head, a block or the tail.
    void Look(std::string_view part) {
        if (byParts_ && !found_)
            found_ = FindBytes(part, pattern_) != npos;
    }
    void LookAtBlock(std::string_view block, const ResRecord& rec) {
        if (rec.lineScheme || rec.beNumber)
            Look(block);
    }
    // Once the whole page is written.
    bool Found(std::string_view page) const {
        if (pattern_.empty())
            return false;
        return byParts_ ? found_ : FindBytes(page, pattern_) != npos;
    }

  private:
    std::string pattern_;
    bool byParts_ = false;
    bool found_ = false;
};

// The page's head: everything before the first res block. Returns the page's
// size after it.
static size_t AppendPageHead(std::string* page, std::string_view opening,
                             std::string_view headInsert, std::string_view title) {
    page->append(opening).append("<head>").append(headInsert);
    page->append("<title>").append(title).append("</title>\n").append("</head>");
    page->append("<h1 id=\"h1Title\">").append(title).append("</h1>");
    return page->size();
}

void BuildThreadPage(const StartLine& request, const ThreadPageInput& in, HeaderList* replyHeaders,
                     Body* replyBody, ThreadPageResult* result) {
    if (FindHeader(*replyHeaders, "Content-Length") == -1)
        return;
    const std::string& target = request.word2;
    size_t datPos = target.find(".dat");
    if (datPos == npos)
        return;
    if (in.rangeText.size() > kMaxRangeText)
        return;

    std::string board, key, now;
    ThreadUrlField(target, &board, 0);
    ThreadUrlField(target, &key, 1);
    ThreadUrlField(target, &now, 2);
    const std::string host(in.host);
    // Host, board and key come from the request and become paths and script
    // arguments: a thread whose names could reach outside its folder, or
    // break out of the markup, is relayed as the BBS sent it. The host must
    // also be a BBS host: one named like a folder of the archive ("tracelog",
    // from a suffix only in the path) would put boards among the trace files.
    if (!IsSafeHost(host) || !IsBbsHost(host) || !IsSafeName(board, kMaxBoardBytes) ||
        !IsSafeName(key, kMaxKeyBytes))
        return;
    const std::string clientFolder = ClientFolderName(in.clientAddress, in.srvFamilyMode);
    ThreadPaths paths;
    bool archive = false;
    if (!in.logPath.empty()) {
        if (MakeThreadPaths(in.logPath, clientFolder, host, board, key, &paths) == -1)
            return;
        archive = true;
    }

    const std::string_view stem = std::string_view(target).substr(0, datPos);
    const std::string_view text = replyBody->data;
    const long long lineCount = CountLineFeeds(text);
    const ThreadRange range = ComputeThreadRange(in.rangeText, lineCount, in.firefox);
    const int utf8 = DatIsUtf8(*replyHeaders, host, in.utf8Boards, text);
    const PageTexts& texts = utf8 == 1 ? kUtf8Texts : kSjisTexts;
    const std::string utf8Head = utf8 == 1 ? Utf8HeadInsert(in.headInsert) : std::string();
    const std::string_view headInsert = utf8 == 1 ? std::string_view(utf8Head) : in.headInsert;
    const int renderOptions = (utf8 == 1 ? kRenderUtf8 : 0) |
                              (in.plainAnchors == 1 ? kRenderPlainAnchors : 0) |
                              (in.https ? kRenderHttpsPage : 0);
    const std::string_view opening = PageOpening(in.reading);
    ReadingPass reading;
    const bool marked =
        in.reading && PrepareReadingPass(*in.reading, archive ? paths.readCount : std::string(),
                                         archive ? paths.postLog : std::string(), &reading);
    if (utf8 == 1)
        SetReadingPassUtf8(&reading);

    // The page is written once, front to back, into one buffer reserved for
    // about its whole size: the head as soon as res 1 has given the title,
    // then each block, then the tail. A page that outgrows the estimate grows
    // once more; nothing is copied from a buffer of blocks into the page.
    std::string page;
    page.reserve(PageEstimate(text.size(), lineCount, range, in.headInsert.size()));
    size_t blocksStart = npos;  // offset of the first block once the head is written
    std::string title;
    std::string name4;
    // Res 1 to count exactly as the BBS sent them. While every line is a res
    // that is the dat's first keptEnd bytes, so nothing is copied; from the
    // first line that is no res on, the lines are collected in kept.
    size_t keptEnd = 0;
    bool keptCopied = false;
    std::string kept;
    auto keep = [&](size_t from, size_t to) {
        if (!keptCopied && from == keptEnd) {
            keptEnd = to;
            return;
        }
        if (!keptCopied) {
            kept.assign(text.substr(0, keptEnd));
            keptCopied = true;
        }
        kept.append(text.substr(from, to - from));
    };
    RedirectorWatch redirector(gConfig.redirector);
    auto writeHead = [&] {
        blocksStart = AppendPageHead(&page, opening, headInsert, title);
        redirector.Look(page);
    };
    ResRecord rec;
    int resNumber = 1;
    long start = 0;
    for (;;) {
        long lf = ParseResLine(text, &rec, start, resNumber, in.firefox, range.linkOut,
                               long(std::max<long long>(range.first, -1)), renderOptions);
        if (lf <= 0)
            break;
        const bool parsed = resNumber == 1 || resNumber >= range.first;
        if (parsed && !rec.id) {
            start = lf + 1;
            continue;
        }
        if (resNumber == 1 && rec.title) {
            title.assign(TrimLineEnd(*rec.title));
            if (title.size() > kMaxTitleBytes)
                title.resize(kMaxTitleBytes);
        }
        const size_t blockBytes = blocksStart == npos ? 0 : page.size() - blocksStart;
        if (resNumber > range.last || blockBytes > kMaxPageBlockBytes)
            break;
        if (parsed) {
            if (resNumber == 4 && rec.name)
                name4.assign(*rec.name, 0, std::min(rec.name->size(), kMaxName4Bytes));
            if (blocksStart == npos)
                writeHead();
            const size_t blockStart = page.size();
            if (marked)
                AppendMarkedResBlock(&page, &reading, rec, resNumber, stem);
            else
                AppendResBlock(&page, rec, resNumber, stem);
            redirector.LookAtBlock(std::string_view(page).substr(blockStart), rec);
        }
        // A res outside the range is still part of the thread: the stored
        // copy takes it from the reply, so it never has a gap.
        keep(size_t(start), size_t(lf) + 1);
        resNumber++;
        start = lf + 1;
    }
    if (blocksStart == npos)
        writeHead();
    const int count = resNumber - 1;

    long long readCount = 0;
    std::string nameText, mailText;
    bool pastLog = false;
    bool storedExists = false;
    bool storeFailed = false;  // the grown thread could not be kept: its read count stays
    const bool pastLogNotice = count == 4 && name4.find(texts.pastLogMarker) != npos;
    const std::string scheme = in.https ? "https://" : "http://";
    std::string threadUrl = scheme + host + "/test/read.cgi/" + board + "/" + key;
    // What is only read goes before the lock: the files are replaced whole
    // (a rename) or appended to, so a reader sees them before or after a
    // write, as it would under the lock before or after the writer.
    TraceVisit visit;
    if (archive) {
        if (in.reading != nullptr) {
            // The reading pass has read the read count already.
            readCount = reading.options.readCount;
        } else {
            std::string red;
            if (ReadTextFile(paths.readCount, &red) == 0) {
                size_t pos = 0;
                readCount = LeadingDecimal(NextPiece(red, &pos, kMaxReadCountChars));
            }
        }
        std::string nameMail;
        if (ReadTextFile(paths.nameMail, &nameMail) == 0) {
            size_t pos = 0;
            nameText.assign(NextPiece(nameMail, &pos, kMaxNameMailPiece));
            mailText.assign(NextPiece(nameMail, &pos, kMaxNameMailPiece));
        }
        visit = PrepareVisit(in.traceFolder, host, board, key, count, title, threadUrl,
                             CountOwnPosts(paths.postLog), TraceTimeText(std::time(nullptr)));
    }
    // The persist step: the archive's files and the trace, under the lock.
    std::unique_lock<std::mutex> persist;
    if (in.archiveLock != nullptr && archive)
        persist = std::unique_lock<std::mutex>(*in.archiveLock);
    if (archive) {
        if (pastLogNotice) {
            // The BBS answered with its notice that the thread went to the
            // past-log warehouse: the stored copy stays as it is.
            pastLog = true;
            storedExists = FileExists(paths.stored);
        } else if (count > 0 && count > readCount) {
            const std::string clientPath = std::string(in.logPath) + "/" + clientFolder;
            // A full disk or a folder that cannot be made skips the store; the
            // page is served all the same.
            storeFailed =
                !(IsFolder(clientPath) && UsableFolder(paths.hostFolder) &&
                  UsableFolder(paths.boardFolder) &&
                  WriteTextFileWhole(paths.stored, keptCopied ? std::string_view(kept)
                                                              : text.substr(0, keptEnd)) == 0);
        }
        WriteVisit(visit);
    } else if (pastLogNotice) {
        pastLog = true;
    }
    if (persist.owns_lock())
        persist.unlock();

    const size_t tailStart = page.size();
    page.append("<hr>");
    page.append("<a href=\"").append(scheme).append(host).append("/");
    page.append(board).append(texts.boardLinkTail);
    page.append(" <a href=\"").append(scheme).append(host).append("/").append(board);
    page.append("/subback.html?sort=0du0000").append(texts.threadListTail);
    page.append(" <a href=\"").append(scheme).append(host).append("/test/read.cgi/");
    page.append(board).append("/").append(key).append(texts.wholeThreadTail);
    if (pastLog) {
        if (!in.urlLog1.empty()) {
            page.append(" <a href=\"").append(in.urlLog1).append(board).append("/").append(key);
            page.append("/").append(texts.outsideLogTail);
        } else {
            page.append(texts.outsideLogPlain);
        }
        if (storedExists) {
            page.append(" <a href=\"http://").append(in.serverAddress).append(":");
            page.append(std::to_string(gConfig.listenPort)).append("/wlog/");
            page.append(clientFolder).append("/").append(host).append("/").append(board);
            page.append("/").append(key).append(".dat");
            page.append("\" target=_dat_").append(board).append(texts.localLogTail);
        } else {
            page.append(texts.localLogPlain);
        }
    }
    page.append("<form method=POST action=\"").append(scheme).append(host);
    page.append(utf8 == 1 ? "/test/bbs.cgi?guid=ON\" accept-charset=\"UTF-8\">"
                          : "/test/bbs.cgi?guid=ON\">");
    page.append(texts.postButton);
    // The name and mail are what the user typed, stored decoded: in a value
    // attribute they are plain text, so a quote cannot end the attribute.
    page.append(texts.nameField).append(EscapeHtml(nameText)).append("\">");
    page.append(texts.mailField).append(EscapeHtml(mailText)).append("\"><br>");
    page.append("<textarea rows=5 cols=70 wrap=off name=MESSAGE></textarea>");
    page.append("<input type=hidden name=bbs value=").append(board).append(">");
    page.append("<input type=hidden name=key value=").append(key).append(">");
    page.append("<input type=hidden name=time value=").append(now).append(">");
    page.append("</form>");
    page.append("</html>");

    const int newReadCount = count > readCount && !storeFailed ? count : 0;
    // Links through the BBS's redirector open their address directly, as on
    // the BBS's own pages.
    redirector.Look(std::string_view(page).substr(tailStart));
    if (redirector.Found(page))
        page = DirectRedirectorLinks(page, gConfig.redirector);
    replyBody->data = std::move(page);
    if (result != nullptr)
        result->newReadCount = newReadCount;

    // The page is ours, built anew on every visit: the dat's validators and
    // expiry would let the browser show an old page as fresh.
    MakeFreshPage(replyHeaders);
    int cl = FindHeader(*replyHeaders, "Content-Length");
    replyHeaders->entries[size_t(cl)].live = 0;
    AddHeader(replyHeaders, "Content-Length", std::to_string(replyBody->data.size()));
    int ct = FindHeader(*replyHeaders, "Content-Type");
    if (ct != -1)
        replyHeaders->entries[size_t(ct)].live = 0;
    // A UTF-8 page always says so: a head insert of the user's own may carry
    // no charset at all, and the browser would guess Shift_JIS.
    if (utf8 == 1)
        AddHeader(replyHeaders, "Content-Type", "text/html; charset=UTF-8");
    else if (ct != -1)
        AddHeader(replyHeaders, "Content-Type", "text/html");
}

int BuildMissingThreadReply(const StartLine& request, const ThreadPageInput& in,
                            const StartLine& status, HeaderList* replyHeaders, Body* replyBody) {
    const std::string& code = status.word2;
    if (code == "200")
        return 0;
    if (code.size() == 3 && code[0] == '3')
        return 1;
    std::string board, key;
    ThreadUrlField(request.word2, &board, 0);
    ThreadUrlField(request.word2, &key, 1);
    const std::string host(in.host);
    // Names that could not be a thread's get the server's answer as it came.
    if (!IsSafeHost(host) || !IsBbsHost(host) || !IsSafeName(board, kMaxBoardBytes) ||
        !IsSafeName(key, kMaxKeyBytes))
        return 1;
    const std::string clientFolder = ClientFolderName(in.clientAddress, in.srvFamilyMode);
    ThreadPaths paths;
    bool stored = !in.logPath.empty() &&
                  MakeThreadPaths(in.logPath, clientFolder, host, board, key, &paths) == 0 &&
                  FileExists(paths.stored);
    std::string what = code;
    if (!status.rest.empty())
        what.append(" ").append(status.rest);
    const std::string shown = EscapeHtml(what);

    std::string page;
    page.append("<html>").append("<head>").append(in.headInsert);
    page.append("<title>").append(shown).append("</title>\n").append("</head>");
    page.append("<h1 id=\"h1Title\">").append(shown).append("</h1>");
    page.append("<dl class=\"resContainer\"><dd class=\"resBody\">").append(kArcMissingThread);
    page.append(" (").append(shown).append(")<br>");
    const std::string scheme = in.https ? "https://" : "http://";
    page.append(scheme).append(host).append("/test/read.cgi/").append(board).append("/");
    page.append(key).append("/");
    if (stored) {
        page.append("<br><a href=\"http://").append(in.serverAddress).append(":1121/wlog/");
        page.append(clientFolder).append("/").append(host).append("/").append(board);
        page.append("/").append(key).append(".dat\" target=_dat_").append(board);
        page.append(kArcStoredCopyTail);
    }
    page.append("</dd></dl><hr>");
    page.append("<a href=\"").append(scheme).append(host).append("/").append(board);
    page.append(kArcBoardLinkTail);
    page.append(" <a href=\"").append(scheme).append(host).append("/").append(board);
    page.append("/subback.html?sort=0du0000").append(kArcThreadListTail);
    page.append("</html>");

    replyBody->data = std::move(page);
    MakeFreshPage(replyHeaders);
    for (HeaderEntry& h : replyHeaders->entries)
        if (h.live &&
            (EqualsNoCase(h.name, "Content-Length") || EqualsNoCase(h.name, "Content-Type")))
            h.live = 0;
    AddHeader(replyHeaders, "Content-Length", std::to_string(replyBody->data.size()));
    AddHeader(replyHeaders, "Content-Type", "text/html");
    return 1;
}
