// Shared pieces of the local answers; see local_text.h.
#include "local/local_text.h"

#include "base/config.h"
#include "base/fresh_page.h"
#include "base/html_escape.h"
#include "base/text_file.h"

int ReadTextPieces(const std::string& path, std::vector<std::string>* pieces) {
    pieces->clear();
    std::string text;
    if (ReadTextFile(path, &text) == -1)
        return -1;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        if (end - pos > kTemplatePieceBytes)
            end = pos + kTemplatePieceBytes;
        pieces->emplace_back(text, pos, end - pos);
        pos = end;
    }
    return 0;
}

std::string FillPieces(const std::vector<std::string>& pieces, std::string_view serverAddress,
                       bool fillPath, std::string_view clientFolder) {
    std::string out;
    for (const std::string& piece : pieces) {
        std::string line = FillServerMarkers(piece, serverAddress, gConfig.listenPort);
        if (fillPath)
            line = ReplaceAll(line, kPathMarker, clientFolder);
        out += line;
    }
    return out;
}

static bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasParentSegment(std::string_view target) {
    for (size_t pos = target.find(".."); pos != std::string_view::npos;
         pos = target.find("..", pos + 1)) {
        bool before = pos > 0 && IsSeparator(target[pos - 1]);
        bool after = pos + 2 == target.size() || IsSeparator(target[pos + 2]);
        if (before && after)
            return true;
    }
    return false;
}

std::string OwnAnswer(std::string_view statusLine, std::string_view contentType,
                      std::string_view body, bool noCache) {
    std::string msg(statusLine);
    msg += "\r\nContent-Length: ";
    msg += std::to_string(body.size());
    msg += "\r\nContent-Type: ";
    msg += contentType;
    msg += kOwnCharset;
    msg += "\r\n";
    msg += OwnPageHeaders(gConfig.serverAddress);
    if (noCache)
        msg += kNoCacheLine;
    msg += "\r\n";
    msg += body;
    return msg;
}

std::string PageAnswer(std::string_view contentType, std::string_view body) {
    return OwnAnswer("HTTP/1.1 200 OK", contentType, body, true);
}

std::string TextAnswer(std::string_view contentType, std::string_view body) {
    return OwnAnswer("HTTP/1.1 200 OK", contentType, body, false);
}
