// Stored-thread page; see stored_thread.h.
#include "archive/stored_thread.h"

#include <algorithm>

#include "archive/reading_marks.h"
#include "archive/redirector_links.h"
#include "archive/res_renderer.h"
#include "archive/sjis_text.h"
#include "archive/text_charset.h"
#include "base/config.h"
#include "base/fresh_page.h"
#include "base/html_escape.h"
#include "base/text_file.h"
#include "proxy/socket_io.h"

static constexpr size_t kMaxTitleBytes = 2047;
// A thread of the BBS ends at res 1000; later lines are not shown.
static constexpr int kMaxShownRes = 1000;

// A dat line with each field made safe for the proxy's own address before the
// res renderer sees it: name and message through the markup allowlist, mail,
// date and title escaped with their entities kept. Field separators and the
// line end stay, so the renderer parses the line as before.
static std::string SanitizeDatLine(std::string_view line) {
    std::string out;
    out.reserve(line.size() + line.size() / 8);
    int index = 0;
    for (;;) {
        size_t sep = line.find("<>");
        std::string_view field = line.substr(0, sep);
        if (index == 0 || index == 3)
            out += SanitizeBbsMarkup(field);
        else
            out += EscapeHtmlKeepEntities(field);
        if (sep == std::string_view::npos)
            return out;
        out += "<>";
        line.remove_prefix(sep + 2);
        index++;
    }
}

// SanitizeDatLine for every line of `text`; the line ends are kept as they are.
static std::string SanitizeDatText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        out += SanitizeDatLine(text.substr(pos, end - pos));
        if (lf == std::string_view::npos)
            break;
        out.push_back('\n');
        pos = lf + 1;
    }
    return out;
}

// The BBS host of a log-browser target "/wlog/CLIENT/HOST/BOARD/KEY.dat", or
// "" for a target of another shape.
static std::string_view StoredThreadHost(std::string_view target) {
    constexpr std::string_view kPrefix = "/wlog/";
    if (target.substr(0, kPrefix.size()) != kPrefix)
        return {};
    std::string_view rest = target.substr(kPrefix.size());
    size_t client = rest.find('/');
    if (client == std::string_view::npos)
        return {};
    rest = rest.substr(client + 1);
    return rest.substr(0, rest.find('/'));
}

std::string BuildStoredThreadPage(std::string_view target, const std::string& filePath, int firefox,
                                  std::string_view headInsert, int* utf8, int plainAnchors,
                                  const ReadingSettings* reading) {
    size_t datPos = target.find(".dat");
    // The stem goes into the Be links' href: it is the browser's text.
    const std::string stem =
        EscapeHtml(target.substr(0, datPos == std::string_view::npos ? target.size() : datPos));
    std::string raw;
    bool failed = filePath.empty() || ReadTextFile(filePath, &raw) == -1;
    const std::string text = failed ? std::string() : SanitizeDatText(raw);
    std::string blocks;
    std::string title;
    const int isUtf8 =
        failed ? 0 : DatIsUtf8(HeaderList{}, StoredThreadHost(target), gConfig.utf8Boards, raw);
    if (utf8 != nullptr)
        *utf8 = isUtf8;
    const int options =
        (isUtf8 == 1 ? kRenderUtf8 : 0) | (plainAnchors == 1 ? kRenderPlainAnchors : 0);
    ReadingPass pass;
    bool marked = false;
    if (!failed && reading) {
        // The thread's read-count file and post log lie beside its stored file.
        std::string base = filePath.size() > 4 ? filePath.substr(0, filePath.size() - 4) : "";
        marked = PrepareReadingPass(*reading, base.empty() ? base : base + ".red",
                                    base.empty() ? base : base + ".txt", &pass);
        if (isUtf8 == 1)
            SetReadingPassUtf8(&pass);
    }
    if (!failed) {
        const int linkOut = firefox == 1 ? 0 : 1;
        ResRecord rec;
        int resNumber = 1;
        long start = 0;
        for (;;) {
            long lf = ParseResLine(text, &rec, start, resNumber, firefox, linkOut, 1, options);
            if (lf <= 0)
                break;
            start = lf + 1;
            if (!rec.id)
                continue;
            if (resNumber == 1 && rec.title) {
                // Unlike the live page, the stored page keeps the title's line end.
                title.assign(*rec.title, 0, std::min(rec.title->size(), kMaxTitleBytes));
            }
            if (resNumber > kMaxShownRes)
                break;
            if (marked)
                AppendMarkedResBlock(&blocks, &pass, rec, resNumber, stem);
            else
                AppendResBlock(&blocks, rec, resNumber, stem);
            resNumber++;
        }
    }
    std::string page;
    page.reserve(blocks.size() + headInsert.size() + 2 * title.size() + 256);
    page.append(PageOpening(reading)).append("<head>");
    page.append(isUtf8 == 1 ? Utf8HeadInsert(headInsert) : std::string(headInsert));
    page.append("<title>").append(title).append("</title>").append("</head>");
    page.append("<h1 id=\"h1Title\">").append(title).append("</h1>");
    if (failed)
        page.append(kArcDatFailed);
    else
        page.append(blocks);
    page.append("<hr>").append("<br><br></html>");
    if (HasRedirectorLink(page, gConfig.redirector))
        return DirectRedirectorLinks(page, gConfig.redirector);
    return page;
}

void ServeStoredThread(std::string_view serverAddress, ByteStream& client,
                       const std::string& filePath, const StartLine& request,
                       const Body& requestBody, int firefox, std::string_view headInsert,
                       int plainAnchors, const ReadingSettings* reading) {
    (void)requestBody;
    if (request.word2.find(".dat") == std::string::npos)
        return;
    int utf8 = 0;
    std::string page = BuildStoredThreadPage(request.word2, filePath, firefox, headInsert, &utf8,
                                             plainAnchors, reading);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                         (utf8 == 1 ? "\r\nContent-Type: text/html; charset=UTF-8\r\n"
                                    : "\r\nContent-Type: text/html; charset=Shift_JIS\r\n") +
                         OwnPageHeaders(serverAddress) + std::string(kNoCacheLine) + "\r\n";
    answer += page;
    // A browser that went away ends the sending; there is no one to tell.
    (void)client.WriteAll(answer);
}
