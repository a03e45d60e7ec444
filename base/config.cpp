// Configuration readers; see config.h.
#include "base/config.h"

#include <cstdio>

#include "base/http_message.h"
#include "base/text_file.h"

ProxyConfig gConfig;

// Calls fn(piece) for each piece of `text` as fgets with a buffer of
// `bufSize` would return them: a line longer than the buffer comes in several
// pieces, line end kept. Stops early when fn returns false. The bytes stand as
// they are: a CR before the LF counts toward a value's length, and TrimLineEnd
// cuts it.
template <class Fn> static void ForEachPiece(std::string_view text, size_t bufSize, Fn fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        if (end - pos > bufSize - 1)
            end = pos + bufSize - 1;
        if (!fn(text.substr(pos, end - pos)))
            return;
        pos = end;
    }
}

int GetIniValue(std::string_view key, std::string* out) {
    int result = -1;
    std::string raw;
    if (ReadBinaryFile(kIniPath, &raw) == -1)
        return -1;
    ForEachPiece(raw, 1024, [&](std::string_view line) {
        if (line.empty() || line[0] == '#')
            return true;
        size_t p = line.find('=');
        if (p == std::string_view::npos)
            return true;
        if (p > 256)
            return false;  // the reader gives up on the rest of the file
        std::string_view lineKey = line.substr(0, p);
        if (key.find(lineKey) == std::string_view::npos)
            return true;
        std::string_view value = line.substr(p + 1);
        if (value.size() > 256)
            return false;
        out->assign(TrimLineEnd(value));
        result = 0;
        return false;
    });
    return result;
}

void ReadUpstreamProxy() {
    std::string raw;
    if (ReadBinaryFile(kIniPath, &raw) == -1)
        return;
    gConfig.upstreamEnabled = 0;
    bool haveHost = false, havePort = false;
    ForEachPiece(raw, 512, [&](std::string_view line) {
        if (!line.empty() && line[0] == '#')
            return true;
        std::vector<std::string> t = SplitTokens(line, "=\r\n");
        if (t.size() != 2)
            return true;
        if (t[0] == "host") {
            gConfig.upstreamHost = t[1];
            haveHost = true;
        } else if (t[0] == "port") {
            // The port field holds at most 11 characters; a longer text is no port.
            if (t[1].size() <= 11) {
                gConfig.upstreamPort = t[1];
                havePort = true;
            }
        }
        if (haveHost && havePort) {
            gConfig.upstreamEnabled = 1;
            return false;
        }
        return true;
    });
}

std::string DefaultHeadInsert(std::string_view serverAddress) {
    std::string s;
    s += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">\n";
    s += "<link rel=\"stylesheet\" type=\"text/css\" href=\"http://";
    s += serverAddress;
    s += ":1121/skin/style.css\">\n";
    s += "<META http-equiv=Content-Script-Type content=application/javascript>\n";
    s += "<script src=\"http://";
    s += serverAddress;
    s += ":1121/skin/popup_other.js\" defer type=text/javascript></SCRIPT>\n";
    return s;
}

int LoadHeadInsert(const char* path, int index) {
    std::string& entry = gConfig.headInsert[size_t(index)];
    entry.clear();
    std::string acc;
    std::string raw;
    if (ReadBinaryFile(path, &raw) == -1)
        return -1;
    ForEachPiece(raw, 1024, [&](std::string_view piece) {
        acc += ReplaceAll(piece, kServerMarker, gConfig.serverAddress);
        return true;
    });
    entry = std::move(acc);
    return 1;
}

void ReadSiteSettings() {
    struct Key {
        const char* name;
        std::string* field;
    };
    const Key keys[] = {
        {"bbs_suffix1", &gConfig.bbsSuffix1},   {"bbs_suffix2", &gConfig.bbsSuffix2},
        {"redirector", &gConfig.redirector},    {"video_suffix", &gConfig.videoSuffix},
        {"profile_site", &gConfig.profileSite}, {"tunnel_allow", &gConfig.tunnelAllow},
    };
    for (const Key& k : keys) {
        std::string v;
        if (GetIniValue(k.name, &v) == 0 && !v.empty())
            *k.field = v;
    }
}
