// Styled thread list; see styled_list.h.
#include "threadlist/styled_list.h"

#include <algorithm>

#include "base/config.h"
#include "base/html_escape.h"

static constexpr size_t npos = std::string::npos;
static constexpr std::string_view kOpening = "<html><head>";
static constexpr std::string_view kBodyStart =
    "<body><STYLE TYPE=\"text/css\">td.title {font-size:10pt}</STYLE>\n";
static constexpr std::string_view kTableStart = "<table cellspacing=\"0\"><tr>\n";

int StyleThreadListPage(std::string* page, std::string_view serverAddress) {
    std::string& p = *page;
    if (p.compare(0, kOpening.size(), kOpening) != 0)
        return -1;
    size_t body = p.find(kBodyStart);
    if (body == npos)
        return -1;
    // The board's title (when it had one) and the charset line; the design
    // closes the head after the title only, the styled page after them all.
    std::string head = p.substr(kOpening.size(), body - kOpening.size());
    size_t headEnd = head.find("</head>");
    if (headEnd != npos)
        head.erase(headEnd, 7);
    std::string out = "<!DOCTYPE html><html lang=\"ja\"><head>";
    out.append(head);
    out.append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    out.append("<link rel=\"stylesheet\" type=\"text/css\" href=\"http://");
    AppendEscapedHtml(&out, serverAddress);
    out.append(":" + std::to_string(gConfig.listenPort) +
               "/skin/style.css\"></head><body class=\"kelmorList\">\n");
    std::string rest = p.substr(body + kBodyStart.size());

    // The header row runs from the table's first row to the base element (the
    // sorted view) or the first row of links (the listing view).
    size_t table = rest.find(kTableStart);
    if (table != npos) {
        size_t from = table + kTableStart.size();
        size_t end = std::min(rest.find("<base href=\"", from), rest.find("<tr", from));
        if (end == npos)
            end = rest.size();
        std::string cells = rest.substr(from, end - from);
        std::string header;
        for (size_t i = 0; i < cells.size();) {
            if (cells.compare(i, 4, "<td>") == 0) {
                header.append("<th scope=\"col\">");
                i += 4;
            } else if (cells.compare(i, 5, "</td>") == 0) {
                header.append("</th>");
                i += 5;
            } else {
                header.push_back(cells[i++]);
            }
        }
        header.append("</tr>\n");
        rest.replace(from, end - from, header);
    }
    out.append(rest);
    p = std::move(out);
    return 0;
}

void StyleThreadListReply(HeaderList* headers, Body* body, std::string_view serverAddress) {
    if (StyleThreadListPage(&body->data, serverAddress) != 0)
        return;
    for (HeaderEntry& e : headers->entries)
        if (e.live && e.name == "Content-Length")
            e.value = std::to_string(body->data.size());
}
