// The NG page; see ng_page.h.
#include "local/ng_page.h"

#include <mutex>
#include <random>

#include "archive/ng_filter.h"
#include "base/config.h"
#include "base/html_escape.h"
#include "local/sjis_text.h"
#include "proxy/socket_io.h"

const std::string& NgPageToken() {
    static std::once_flag once;
    static std::string token;
    std::call_once(once, [] {
        std::random_device random;  // /dev/urandom on Linux
        static constexpr char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 32; i++)
            token.push_back(kHex[random() & 15]);
    });
    return token;
}

bool IsNgPageTarget(std::string_view target) {
    return target == "/ng" || target.substr(0, 4) == "/ng?";
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static std::string FormDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) != -1 &&
                   HexDigit(text[i + 2]) != -1) {
            out.push_back(char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool FormField(std::string_view form, std::string_view name, std::string* value) {
    size_t pos = 0;
    while (pos <= form.size()) {
        size_t amp = form.find('&', pos);
        std::string_view field =
            form.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        size_t eq = field.find('=');
        if (FormDecode(field.substr(0, eq)) == name) {
            *value =
                eq == std::string_view::npos ? std::string() : FormDecode(field.substr(eq + 1));
            return true;
        }
        if (amp == std::string_view::npos)
            break;
        pos = amp + 1;
    }
    value->clear();
    return false;
}

static bool IsOrigin(std::string_view value, std::string_view serverAddress) {
    // The names the proxy answers as itself on this machine.
    for (std::string_view address : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                                     std::string_view("[::1]"), serverAddress}) {
        std::string origin = "http://";
        origin.append(address).append(":").append(std::to_string(gConfig.listenPort));
        if (value == origin)
            return true;
    }
    return false;
}

bool IsOwnOrigin(const HeaderList& headers, std::string_view serverAddress) {
    if (const std::string* origin = HeaderValue(headers, "Origin"))
        return IsOrigin(*origin, serverAddress);
    const std::string* referer = HeaderValue(headers, "Referer");
    if (!referer)
        return false;
    // Scheme, host and port, then the path's "/": nothing else may come first.
    size_t hostStart = referer->find("://");
    if (hostStart == std::string::npos)
        return false;
    size_t slash = referer->find('/', hostStart + 3);
    if (slash == std::string::npos)
        return false;
    return IsOrigin(std::string_view(*referer).substr(0, slash), serverAddress);
}

// Equal without stopping at the first difference, so the answer's timing
// says nothing about how much of a guessed token was right.
static bool SameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

static std::string Answer(std::string_view status, std::string_view serverAddress,
                          std::string_view extraHeaders, std::string_view body) {
    std::string own = "http://";
    own.append(serverAddress).append(":").append(std::to_string(gConfig.listenPort));
    std::string a = "HTTP/1.1 ";
    a.append(status).append("\r\n");
    a.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    a.append("Content-Type: text/html; charset=Shift_JIS\r\n");
    a.append("Cache-Control: no-store\r\n");
    // No script at all, nothing but our own style sheet, and no frame may
    // hold the page (so no other site can click its buttons).
    a.append("Content-Security-Policy: default-src 'none'; style-src 'self' ").append(own);
    a.append("; img-src 'self' ").append(own);
    a.append("; form-action 'self'; frame-ancestors 'none'; base-uri 'none'\r\n");
    a.append("X-Frame-Options: DENY\r\n");
    a.append("X-Content-Type-Options: nosniff\r\n");
    a.append(extraHeaders);
    a.append("\r\n");
    a.append(body);
    return a;
}

static void AppendHidden(std::string* page, std::string_view name, std::string_view value) {
    page->append("<input type=\"hidden\" name=\"").append(name).append("\" value=\"");
    AppendEscapedHtml(page, value);
    page->append("\">");
}

static std::string BuildPage(const NgLists& lists, std::string_view serverAddress,
                             std::string_view token) {
    static constexpr struct {
        NgKind kind;
        std::string_view field;
        std::string_view heading;
    } kSections[] = {{NgKind::Word, "word", kLocNgWords},
                     {NgKind::Id, "id", kLocNgIds},
                     {NgKind::Name, "name", kLocNgNames}};
    std::string page = "<!DOCTYPE html><html lang=\"ja\"><head>";
    page.append("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">");
    page.append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    page.append("<title>").append(kLocNgTitle).append("</title>");
    page.append("<link rel=\"stylesheet\" type=\"text/css\" href=\"http://");
    AppendEscapedHtml(&page, serverAddress);
    page.append(":" + std::to_string(gConfig.listenPort) +
                "/skin/style.css\"></head><body class=\"kelmorList\">");
    page.append("<h1 id=\"h1Title\">").append(kLocNgTitle).append("</h1>");
    page.append("<p>").append(kLocNgHelp).append("</p>\n");
    NgLists copy = lists;
    for (const auto& section : kSections) {
        const std::vector<std::string>& entries = *NgList(&copy, section.kind);
        page.append("<h2>").append(section.heading).append("</h2>\n");
        page.append("<table><tr><th scope=\"col\">").append(kLocNgEntry);
        page.append("</th><th scope=\"col\">").append(kLocNgAction).append("</th></tr>\n");
        if (entries.empty())
            page.append("<tr><td>").append(kLocNgNone).append("</td><td></td></tr>\n");
        for (const std::string& e : entries) {
            page.append("<tr><td>");
            AppendEscapedHtml(&page, e);
            page.append("</td><td><form method=\"POST\" action=\"/ng\" "
                        "accept-charset=\"Shift_JIS\">");
            AppendHidden(&page, "token", token);
            AppendHidden(&page, "op", "remove");
            AppendHidden(&page, "kind", section.field);
            AppendHidden(&page, "entry", e);
            page.append("<button type=\"submit\">").append(kLocNgRemove);
            page.append("</button></form></td></tr>\n");
        }
        page.append("</table>\n");
        page.append("<form method=\"POST\" action=\"/ng\" accept-charset=\"Shift_JIS\">");
        AppendHidden(&page, "token", token);
        AppendHidden(&page, "op", "add");
        AppendHidden(&page, "kind", section.field);
        page.append("<input type=\"text\" name=\"entry\" required maxlength=\"");
        page.append(std::to_string(kMaxNgEntryBytes)).append("\" aria-label=\"");
        page.append(section.heading).append("\"> <button type=\"submit\">");
        page.append(kLocNgAdd).append("</button></form>\n");
    }
    page.append("</body></html>");
    return page;
}

std::string NgPageAnswer(const HttpMessage& request, std::string_view serverAddress,
                         std::string_view home, std::string_view token) {
    if (request.startLine.word1 == "POST") {
        const std::string& form = request.body.data;
        std::string sent, op, kind, entry;
        if (!IsOwnOrigin(request.headers, serverAddress) || !FormField(form, "token", &sent) ||
            !SameToken(sent, token))
            return Answer("403 Forbidden", serverAddress, "", kLocNgRefused);
        (void)FormField(form, "op", &op);
        (void)FormField(form, "kind", &kind);
        (void)FormField(form, "entry", &entry);
        NgKind k = kind == "id" ? NgKind::Id : kind == "name" ? NgKind::Name : NgKind::Word;
        if (kind == "word" || kind == "id" || kind == "name") {
            // An entry typed with blanks around it means the text inside them.
            while (!entry.empty() && entry.back() == ' ')
                entry.pop_back();
            size_t lead = entry.find_first_not_of(' ');
            entry.erase(0, lead == std::string::npos ? entry.size() : lead);
            if (op == "add")
                (void)AddNgEntry(home, k, entry);
            else if (op == "remove")
                (void)RemoveNgEntry(home, k, entry);
        }
        std::string location = "Location: http://";
        location.append(serverAddress).append(":" + std::to_string(gConfig.listenPort) + "/ng\r\n");
        return Answer("303 See Other", serverAddress, location, "");
    }
    NgLists lists;
    LoadNgLists(home, &lists);
    return Answer("200 OK", serverAddress, "", BuildPage(lists, serverAddress, token));
}

int ServeNgPage(ByteStream& client, const HttpMessage& request, std::string_view serverAddress,
                std::string_view home) {
    if (!IsNgPageTarget(request.startLine.word2))
        return 1;
    (void)client.WriteAll(NgPageAnswer(request, serverAddress, home, NgPageToken()));
    return -1;
}
