// Log browser; see log_browser.h.
#include "local/log_browser.h"

#include <vector>

#include "archive/reading_marks.h"
#include "archive/stored_thread.h"
#include "base/config.h"
#include "base/html_escape.h"
#include "base/text_file.h"
#include "local/local_text.h"
#include "local/sjis_text.h"
#include "local/styled_pages.h"
#include "proxy/socket_io.h"

static constexpr std::string_view kWlogPrefix = "/wlog/";
static constexpr std::string_view kPlainHead =
    "<html lang=\"ja\"><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
    "charset=shift_jis\"></head><pre>\r\n";
static constexpr std::string_view kPlainTail = "\r\n</pre></html>";

static constexpr std::string_view kTraceCallOpen =
    "<script language=\"javascript\">javascript:kelmorsrvip('";
static constexpr std::string_view kTraceCallClose = "');</script>";
static constexpr std::string_view kTraceArgSeparator = "', '";

// What a trace call's argument may hold: paths and names of our own making.
static bool IsTraceArgument(std::string_view arg) {
    if (arg.empty() || arg.size() > 1024)
        return false;
    for (char c : arg) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::string InertTraceCalls(std::string_view rows) {
    std::string out;
    out.reserve(rows.size());
    size_t pos = 0;
    for (;;) {
        size_t open = rows.find(kTraceCallOpen, pos);
        if (open == std::string_view::npos)
            break;
        size_t argsStart = open + kTraceCallOpen.size();
        size_t close = rows.find(kTraceCallClose, argsStart);
        size_t lf = rows.find('\n', argsStart);
        std::string_view args =
            close == std::string_view::npos || (lf != std::string_view::npos && lf < close)
                ? std::string_view()
                : rows.substr(argsStart, close - argsStart);
        std::string_view part[4];
        int n = 0;
        while (n < 4 && !args.empty()) {
            size_t sep = args.find(kTraceArgSeparator);
            part[n++] = args.substr(0, sep);
            args = sep == std::string_view::npos ? std::string_view()
                                                 : args.substr(sep + kTraceArgSeparator.size());
        }
        bool ok = n == 4 && args.empty();
        for (int i = 0; ok && i < 4; i++)
            ok = IsTraceArgument(part[i]);
        if (!ok) {
            // Not a call of ours: it stays as it is, and the page's policy
            // keeps it from running.
            out.append(rows.substr(pos, argsStart - pos));
            pos = argsStart;
            continue;
        }
        out.append(rows.substr(pos, open - pos));
        out.append("<span class=\"kelmorsrvip\" data-base=\"").append(part[0]);
        out.append("\" data-path=\"").append(part[1]);
        out.append("\" data-text=\"").append(part[2]);
        out.append("\" data-kind=\"").append(part[3]).append("\"></span>");
        pos = close + kTraceCallClose.size();
    }
    out.append(rows.substr(pos));
    return out;
}

int LogBrowserFilePath(std::string_view target, std::string_view logPath,
                       std::string_view srvFamilyMode, std::string_view clientFolder,
                       std::string* path) {
    path->clear();
    if (HasParentSegment(target))
        return kLogPathRefused;
    if (target.substr(0, kWlogPrefix.size()) != kWlogPrefix)
        return kLogPathMissing;
    std::string_view rest = target.substr(kWlogPrefix.size());
    // Without a log folder the path would start at the file-system root.
    if (logPath.empty())
        return kLogPathMissing;
    // One archive per client: a client sees only what lies in its own folder.
    if (!srvFamilyMode.empty() && srvFamilyMode[0] == '1') {
        if (clientFolder.empty() || rest.size() <= clientFolder.size() ||
            rest.substr(0, clientFolder.size()) != clientFolder || rest[clientFolder.size()] != '/')
            return kLogPathMissing;
    }
    path->assign(logPath);
    path->push_back('/');
    path->append(rest);
    return kLogPathOk;
}

std::string BuildLogTablePage(std::string_view target, std::string_view serverAddress,
                              const std::string* text) {
    std::string page;
    if (!text) {
        page += kPlainHead;
        page += kLocLogNotFound;
        page += kPlainTail;
        return page;
    }
    size_t slash = target.rfind('/');
    std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
    page += "<html><head><title>";
    page += EscapeHtml(name);
    page += "</title>\r\n";
    page += "<STYLE TYPE=\"text/css\">td {font-size:10pt}</STYLE>\r\n";
    page +=
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\"></head>\r\n";
    page += "<script type=\"text/javascript\" src=\"http://";
    page += serverAddress;
    page += ":" + std::to_string(gConfig.listenPort) + "/skin/kelmorserver.js\"></script>\r\n";
    page += "<table width=2000px>";
    // Rows are appended oldest first; the reader wants the newest on top.
    std::vector<std::string_view> lines;
    std::string_view all = *text;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t lf = all.find('\n', pos);
        size_t end = lf == std::string_view::npos ? all.size() : lf + 1;
        lines.push_back(all.substr(pos, end - pos));
        pos = end;
    }
    // Rows are HTML of our own making; their calls of kelmorsrvip become marks
    // that the skin's script turns into links, since the page runs no inline
    // script.
    for (size_t i = lines.size(); i-- > 0;)
        page += InertTraceCalls(lines[i]);
    page += "\r\n</table></html>";
    return page;
}

std::string BuildTextViewPage(const std::string* text) {
    std::string page(kPlainHead);
    // Post logs hold what the user typed: on the proxy's own address it is text.
    if (text)
        AppendEscapedHtmlText(&page, *text);
    else
        page += kLocTxtNotFound;
    page += kPlainTail;
    return page;
}

// The styled page (styled_pages=1) of a ".log" or ".txt" target.
static std::string StyledLogBrowserPage(LocalKind kind, std::string_view target,
                                        const std::string& path, const std::string* text) {
    if (kind != LocalKind::LogTable)
        return BuildStyledTextViewPage(target, gConfig.serverAddress, text);
    const std::string latest = text ? LatestTracePageFile(path) : std::string();
    return BuildStyledLogTablePage(target, gConfig.serverAddress, text, latest);
}

Handled ServeLogBrowser(ByteStream& client, const HttpMessage& request, LocalKind kind, int firefox,
                        std::string_view clientFolder, std::string_view headInsert) {
    if (kind != LocalKind::LogTable && kind != LocalKind::StoredThread &&
        kind != LocalKind::TextView)
        return Handled::Declined;
    const std::string& target = request.startLine.word2;
    std::string path;
    int where =
        LogBrowserFilePath(target, gConfig.logPath, gConfig.srvFamilyMode, clientFolder, &path);
    const ReadingSettings reading = ReadingSettingsOf(gConfig);
    // The file is opened below the log folder without following a symbolic
    // link there: a link cannot show what lies outside the archive.
    std::string text;
    std::string_view below = where == kLogPathOk
                                 ? std::string_view(path).substr(gConfig.logPath.size() + 1)
                                 : std::string_view();
    bool opened = where == kLogPathOk && ReadTextFileBeneath(gConfig.logPath, below, &text) == 0;
    if (kind == LocalKind::StoredThread) {
        if (where == kLogPathRefused)
            return Handled::Done;
        if (!opened)
            path.clear();
        // An empty path never opens, so a refused thread looks like a missing one.
        ServeStoredThread(gConfig.serverAddress, client, path, request.startLine, request.body,
                          firefox, headInsert, gConfig.plainAnchors == "1" ? 1 : 0, &reading);
        return Handled::Done;
    }
    std::string page;
    if (reading.styledPages)
        page = StyledLogBrowserPage(kind, target, path, opened ? &text : nullptr);
    else
        page = kind == LocalKind::LogTable
                   ? BuildLogTablePage(target, gConfig.serverAddress, opened ? &text : nullptr)
                   : BuildTextViewPage(opened ? &text : nullptr);
    (void)client.WriteAll(PageAnswer("text/html", page));
    return Handled::Done;
}
