// Skin file server and the entry of the local file handler; see skin_server.h.
#include "local/skin_server.h"

#include <string>
#include <vector>

#include "base/config.h"
#include "base/html_escape.h"
#include "base/text_file.h"
#include "local/local_text.h"
#include "local/log_browser.h"
#include "proxy/socket_io.h"

static bool EndsWith(std::string_view text, std::string_view end) {
    // A target shorter than the ending is compared whole, so it never matches.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

LocalKind ClassifyLocalTarget(std::string_view target) {
    if (target == kHelpPageTarget)
        return LocalKind::HelpPage;
    std::string_view prefix = target.substr(0, 6);
    bool skin = prefix == "/skin/";
    bool wlog = prefix == "/wlog/";
    if (skin && (EndsWith(target, ".png") || EndsWith(target, ".jpg") || EndsWith(target, ".gif")))
        return LocalKind::Image;
    if (skin && EndsWith(target, ".css"))
        return LocalKind::StyleSheet;
    if (wlog && EndsWith(target, ".log"))
        return LocalKind::LogTable;
    if (skin && EndsWith(target, ".js"))
        return LocalKind::Script;
    if (wlog && EndsWith(target, ".dat"))
        return LocalKind::StoredThread;
    if (wlog && EndsWith(target, ".txt"))
        return LocalKind::TextView;
    return LocalKind::None;
}

// Images go out byte for byte under one type line whatever their format.
static void ServeImage(ByteStream& client, const std::string& path) {
    std::string bytes;
    if (ReadBinaryFile(path, &bytes) == -1)
        return;
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: image/png\r\n"
                       "Content-Length: ";
    head += std::to_string(bytes.size());
    head += "\r\n";
    head += OwnPageHeaders(gConfig.serverAddress);
    head += "\r\n";
    if (client.WriteAll(head) == -1)
        return;
    (void)client.WriteAll(bytes);
}

static void ServeHelpPage(ByteStream& client, const std::string& path) {
    std::string bytes;
    if (ReadBinaryFile(path, &bytes) == -1)
        return;
    (void)client.WriteAll(TextAnswer("text/html", bytes));
}

// Style sheets get the proxy's address, scripts also the client's folder.
static void ServeSkinText(ByteStream& client, const std::string& path, bool script,
                          std::string_view clientFolder) {
    std::vector<std::string> pieces;
    if (ReadTextPieces(path, &pieces) == -1)
        return;
    std::string body = FillPieces(pieces, gConfig.serverAddress, script, clientFolder);
    (void)client.WriteAll(TextAnswer(script ? "application/javascript" : "text/css", body));
}

Handled ServeLocalFile(ByteStream& client, const HttpMessage& request, int firefox,
                       std::string_view clientFolder, std::string_view headInsert) {
    const std::string& target = request.startLine.word2;
    LocalKind kind = ClassifyLocalTarget(target);
    switch (kind) {
    case LocalKind::None:
        return Handled::Declined;
    case LocalKind::LogTable:
    case LocalKind::StoredThread:
    case LocalKind::TextView:
        return ServeLogBrowser(client, request, kind, firefox, clientFolder, headInsert);
    case LocalKind::HelpPage:
        ServeHelpPage(client, std::string(target.substr(1)));
        return Handled::Done;
    case LocalKind::Image:
    case LocalKind::StyleSheet:
    case LocalKind::Script:
        break;
    }
    // Nothing outside the skin folder is ever opened: such a target is a missing file.
    if (HasParentSegment(target))
        return Handled::Done;
    std::string path = target.substr(1);
    if (kind == LocalKind::Image)
        ServeImage(client, path);
    else
        ServeSkinText(client, path, kind == LocalKind::Script, clientFolder);
    return Handled::Done;
}
