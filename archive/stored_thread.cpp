// Stored-thread page; see stored_thread.h.
#include "archive/stored_thread.h"

#include <algorithm>

#include "archive/reading_marks.h"
#include "archive/res_renderer.h"
#include "archive/sjis_text.h"
#include "archive/text_charset.h"
#include "base/text_file.h"
#include "proxy/socket_io.h"

static constexpr size_t kMaxTitleBytes = 2047;
// A thread of the BBS ends at res 1000; later lines are not shown.
static constexpr int kMaxShownRes = 1000;

std::string BuildStoredThreadPage(std::string_view target, const std::string &filePath, int firefox,
                                  std::string_view headInsert, int *utf8, int plainAnchors,
                                  const ReadingSettings *reading) {
    size_t datPos = target.find(".dat");
    std::string_view stem = target.substr(0, datPos == std::string_view::npos ? target.size()
                                                                              : datPos);
    std::string text;
    bool failed = filePath.empty() || ReadTextFile(filePath, &text) == -1;
    std::string blocks;
    std::string title;
    const int isUtf8 = failed ? 0 : DatIsUtf8(HeaderList{}, "", "", text);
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
            blocks += marked ? RenderMarkedResBlock(&pass, rec, resNumber, stem)
                             : RenderResBlock(rec, resNumber, stem);
            ReleaseResRecord(&rec);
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
    return page;
}

void ServeStoredThread(std::string_view serverAddress, int clientFd, const std::string &filePath,
                       const StartLine &request, const Body &requestBody, int firefox,
                       std::string_view headInsert, int plainAnchors,
                       const ReadingSettings *reading) {
    (void)serverAddress;
    (void)requestBody;
    if (request.word2.find(".dat") == std::string::npos)
        return;
    int utf8 = 0;
    std::string page = BuildStoredThreadPage(request.word2, filePath, firefox, headInsert, &utf8,
                                             plainAnchors, reading);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                         (utf8 == 1 ? "\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                                    : "\r\nContent-Type: text/html\r\n\r\n");
    answer += page;
    // A browser that went away ends the sending; there is no one to tell.
    (void)SendAll(clientFd, answer);
}
