// The skin under a BBS page's own origin; see origin_skin.h.
#include "local/origin_skin.h"

#include "base/config.h"
#include "base/text.h"
#include "base/text_file.h"

static constexpr std::string_view kSkinMarker = "http://KELMOR_SERVER_IP:1121/skin/";

bool IsOriginSkinTarget(std::string_view target) {
    return target.substr(0, kOriginSkinPrefix.size()) == kOriginSkinPrefix;
}

static bool SafeSkinName(std::string_view name) {
    if (name.empty() || name.size() > 100 || name.find("..") != std::string_view::npos ||
        name.front() == '.')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

static bool EndsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

static std::string Answer(std::string_view status, std::string_view type, std::string_view body) {
    std::string msg = "HTTP/1.1 ";
    msg.append(status).append("\r\nContent-Type: ").append(type);
    msg.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    msg.append("\r\nCache-Control: no-cache\r\n\r\n").append(body);
    return msg;
}

std::string OriginSkinAnswer(std::string_view target, std::string_view serverAddress,
                             std::string_view clientFolder) {
    std::string_view name = target.substr(kOriginSkinPrefix.size());
    size_t q = name.find('?');
    if (q != std::string_view::npos)
        name = name.substr(0, q);
    static constexpr std::string_view kMissing = "not found\n";
    const bool image = EndsWith(name, ".png") || EndsWith(name, ".jpg") || EndsWith(name, ".gif");
    const bool sheet = EndsWith(name, ".css");
    const bool script = EndsWith(name, ".js");
    std::string bytes;
    if (!IsOriginSkinTarget(target) || !SafeSkinName(name) || !(image || sheet || script) ||
        ReadBinaryFile("skin/" + std::string(name), &bytes) == -1)
        return Answer("404 Not Found", "text/plain", kMissing);
    if (image)
        return Answer("200 OK", "image/png", bytes);
    // As the skin server reads them: text, CR LF as LF.
    std::string text = ReplaceAll(ToMemoryText(bytes), kSkinMarker, kOriginSkinPrefix);
    text = FillServerMarkers(text, serverAddress, gConfig.listenPort);
    if (script)
        text = ReplaceAll(text, "KELMOR_SERVER_PATH", clientFolder);
    return Answer("200 OK", script ? "application/javascript" : "text/css", text);
}

std::string OriginHeadInsert(std::string_view headInsert, std::string_view serverAddress) {
    std::string from = "http://" + std::string(serverAddress) + ":" +
                       std::to_string(gConfig.listenPort) + "/skin/";
    return ReplaceAll(headInsert, from, kOriginSkinPrefix);
}
