// Styled log browser pages; see styled_pages.h.
#include "local/styled_pages.h"

#include <cstdio>
#include <vector>

#include "base/config.h"
#include "base/html_escape.h"
#include "base/text.h"
#include "base/text_file.h"
#include "local/log_browser.h"
#include "local/sjis_text.h"

static constexpr size_t npos = std::string_view::npos;

std::string StyledPageOpening(std::string_view serverAddress, std::string_view title, bool script) {
    std::string p = "<!DOCTYPE html><html lang=\"ja\"><head>";
    p.append("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">");
    p.append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    p.append("<title>");
    AppendEscapedHtml(&p, title);
    p.append("</title><link rel=\"stylesheet\" type=\"text/css\" href=\"http://");
    AppendEscapedHtml(&p, serverAddress);
    p.append(":" + std::to_string(gConfig.listenPort) + "/skin/style.css\">");
    if (script) {
        p.append("<script type=\"text/javascript\" src=\"http://");
        AppendEscapedHtml(&p, serverAddress);
        p.append(":" + std::to_string(gConfig.listenPort) + "/skin/kelmorserver.js\"></script>");
    }
    p.append("</head><body class=\"kelmorList\">\r\n");
    return p;
}

static std::string_view FileName(std::string_view target) {
    size_t slash = target.rfind('/');
    return slash == npos ? target : target.substr(slash + 1);
}

// A trace page file: "tracelog_" and nine digits.
static bool IsTracePageFile(std::string_view name) {
    if (name.size() != 22 || name.substr(0, 9) != "tracelog_" || name.substr(18) != ".log")
        return false;
    for (char c : name.substr(9, 9))
        if (c < '0' || c > '9')
            return false;
    return true;
}

static bool IsTraceIndexFile(std::string_view name) {
    return name == "tracelog_main.log" || name == "tracelog.log" ||
           (name.size() == 20 && name.substr(0, 12) == "tracelog_chd" && name.substr(16) == ".log");
}

std::string BuildStyledLogTablePage(std::string_view target, std::string_view serverAddress,
                                    const std::string* text, std::string_view latestPageFile) {
    const std::string_view name = FileName(target);
    std::string page = StyledPageOpening(serverAddress, name, text != nullptr);
    page.append("<h1 id=\"h1Title\">");
    AppendEscapedHtml(&page, name);
    page.append("</h1>\r\n");
    if (!text) {
        page.append(kLocLogNotFound).append("\r\n</body></html>");
        return page;
    }
    if (!latestPageFile.empty() && name == "tracelog_main.log") {
        page.append("<p class=\"kelmorNav\"><a href=\"");
        AppendEscapedHtml(&page, latestPageFile);
        page.append("\">").append(kLocTraceLatest).append("</a></p>\r\n");
    }
    page.append("<table>");
    if (IsTracePageFile(name)) {
        page.append("<tr>");
        for (std::string_view label : {kLocTraceNumber, kLocTraceTime, kLocTraceRes, kLocTracePosts,
                                       kLocTraceBoard, kLocTraceTitle})
            page.append("<th scope=\"col\">").append(label).append("</th>");
        page.append("</tr>\r\n");
    } else if (IsTraceIndexFile(name)) {
        page.append("<tr><th scope=\"col\">").append(kLocTraceIndex).append("</th></tr>\r\n");
    }
    // Rows are appended oldest first; the reader wants the newest on top.
    std::vector<std::string_view> lines;
    std::string_view all = *text;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t lf = all.find('\n', pos);
        size_t end = lf == npos ? all.size() : lf + 1;
        lines.push_back(all.substr(pos, end - pos));
        pos = end;
    }
    // As in the plain view: the rows' script calls become marks that the
    // skin's script turns into links, since the page runs no inline script.
    for (size_t i = lines.size(); i-- > 0;)
        page.append(InertTraceCalls(lines[i]));
    page.append("\r\n</table></body></html>");
    return page;
}

std::string BuildStyledTextViewPage(std::string_view target, std::string_view serverAddress,
                                    const std::string* text) {
    std::string page = StyledPageOpening(serverAddress, FileName(target), false);
    page.append("<pre>\r\n");
    // As in the plain view: a post log holds what the user typed, shown as text.
    if (text)
        AppendEscapedHtmlText(&page, *text);
    else
        page.append(kLocTxtNotFound);
    page.append("\r\n</pre></body></html>");
    return page;
}

std::string LatestTracePageFile(const std::string& logFilePath) {
    size_t slash = logFilePath.rfind('/');
    std::string folder =
        slash == std::string::npos ? std::string() : logFilePath.substr(0, slash + 1);
    std::string counters;
    if (ReadTextFile(folder + "tracelog.tmp", &counters) != 0)
        return {};
    long long a = LeadingDecimal(std::string_view(counters).substr(0, counters.find('\n')));
    if (a < 1 || a > 999999999)
        return {};
    char name[32];
    std::snprintf(name, sizeof name, "tracelog_%09lld.log", a);
    return FileExists(folder + name) ? std::string(name) : std::string();
}
