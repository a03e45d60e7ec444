// Log browser; see log_browser.h.
#include "local/log_browser.h"

#include <vector>

#include "archive/stored_thread.h"
#include "base/config.h"
#include "base/text_file.h"
#include "local/local_text.h"
#include "local/sjis_text.h"
#include "proxy/socket_io.h"

static constexpr std::string_view kWlogPrefix = "/wlog/";
static constexpr std::string_view kPlainHead =
    "<html lang=\"ja\"><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
    "charset=shift_jis\"></head><pre>\r\n";
static constexpr std::string_view kPlainTail = "\r\n</pre></html>";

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
            rest.substr(0, clientFolder.size()) != clientFolder ||
            rest[clientFolder.size()] != '/')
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
    page += name;
    page += "</title>\r\n";
    page += "<STYLE TYPE=\"text/css\">td {font-size:10pt}</STYLE>\r\n";
    page += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\"></head>\r\n";
    page += "<script type=\"text/javascript\" src=\"http://";
    page += serverAddress;
    page += ":1121/skin/kelmorserver.js\"></script>\r\n";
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
    for (size_t i = lines.size(); i-- > 0;)
        page += lines[i];
    page += "\r\n</table></html>";
    return page;
}

std::string BuildTextViewPage(const std::string* text) {
    std::string page(kPlainHead);
    if (text)
        page += *text;
    else
        page += kLocTxtNotFound;
    page += kPlainTail;
    return page;
}

int ServeLogBrowser(int clientFd, const HttpMessage& request, LocalKind kind, int firefox,
                    std::string_view clientFolder, std::string_view headInsert) {
    if (kind != LocalKind::LogTable && kind != LocalKind::StoredThread &&
        kind != LocalKind::TextView)
        return 1;
    const std::string& target = request.startLine.word2;
    std::string path;
    int where = LogBrowserFilePath(target, gConfig.logPath, gConfig.srvFamilyMode, clientFolder,
                                   &path);
    if (kind == LocalKind::StoredThread) {
        if (where == kLogPathRefused)
            return -1;
        // An empty path never opens, so a refused thread looks like a missing one.
        ServeStoredThread(gConfig.serverAddress, clientFd, path, request.startLine, request.body,
                          firefox, headInsert);
        return -1;
    }
    std::string text;
    bool opened = where == kLogPathOk && ReadTextFile(path, &text) == 0;
    std::string page = kind == LocalKind::LogTable
                           ? BuildLogTablePage(target, gConfig.serverAddress, opened ? &text : nullptr)
                           : BuildTextViewPage(opened ? &text : nullptr);
    (void)SendAll(clientFd, TextAnswer("text/html", page));
    return -1;
}
