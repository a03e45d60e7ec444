// Configuration readers; see config.h.
#include "base/config.h"

#include <cstdio>

#include "base/http_message.h"
#include "base/text_file.h"

static Config gInstalled;
const Config& gConfig = gInstalled;

void InstallConfig(Config config) { gInstalled = std::move(config); }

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

int IniValue(std::string_view iniText, std::string_view key, std::string* out) {
    int result = -1;
    ForEachPiece(iniText, 1024, [&](std::string_view line) {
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

int GetIniValue(std::string_view key, std::string* out) {
    std::string raw;
    if (ReadBinaryFile(kIniPath, &raw) == -1)
        return -1;
    return IniValue(raw, key, out);
}

// The upstream proxy's reader: exact "host" and "port" tokens, 512-byte pieces.
static void UpstreamFromIni(std::string_view raw, Config* config) {
    config->upstreamEnabled = 0;
    bool haveHost = false, havePort = false;
    ForEachPiece(raw, 512, [&](std::string_view line) {
        if (!line.empty() && line[0] == '#')
            return true;
        std::vector<std::string> t = SplitTokens(line, "=\r\n");
        if (t.size() != 2)
            return true;
        if (t[0] == "host") {
            config->upstreamHost = t[1];
            haveHost = true;
        } else if (t[0] == "port") {
            // The port field holds at most 11 characters; a longer text is no port.
            if (t[1].size() <= 11) {
                config->upstreamPort = t[1];
                havePort = true;
            }
        }
        if (haveHost && havePort) {
            config->upstreamEnabled = 1;
            return false;
        }
        return true;
    });
}

void ReadUpstreamProxy(Config* config) {
    std::string raw;
    if (ReadBinaryFile(kIniPath, &raw) == -1)
        return;
    UpstreamFromIni(raw, config);
}

std::string FillServerMarkers(std::string_view text, std::string_view serverAddress, int port) {
    std::string out(text);
    const std::string portText = std::to_string(port);
    if (port != kProxyPort)
        out = ReplaceAll(out, std::string(kServerMarker) + ":1121",
                         std::string(kServerMarker) + ":" + portText);
    if (out.find(kPortMarker) != std::string::npos)
        out = ReplaceAll(out, kPortMarker, portText);
    return ReplaceAll(out, kServerMarker, serverAddress);
}

std::string DefaultHeadInsert(std::string_view serverAddress, int port) {
    const std::string portText = ":" + std::to_string(port);
    std::string s;
    s += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">\n";
    s += "<link rel=\"stylesheet\" type=\"text/css\" href=\"http://";
    s += serverAddress;
    s += portText + "/skin/style.css\">\n";
    s += "<META http-equiv=Content-Script-Type content=application/javascript>\n";
    s += "<script src=\"http://";
    s += serverAddress;
    s += portText + "/skin/popup_other.js\" defer type=text/javascript></SCRIPT>\n";
    return s;
}

int LoadHeadInsert(const char* path, int index, Config* config) {
    std::string& entry = config->headInsert[size_t(index)];
    entry.clear();
    std::string acc;
    std::string raw;
    if (ReadBinaryFile(path, &raw) == -1)
        return -1;
    ForEachPiece(raw, 1024, [&](std::string_view piece) {
        acc += FillServerMarkers(piece, config->serverAddress, config->listenPort);
        return true;
    });
    entry = std::move(acc);
    return 1;
}

static constexpr IniKey kIniKeys[] = {
    {"srv_mode", IniKeyKind::Text, "", &Config::srvMode},
    {"srv_familymode", IniKeyKind::Text, "", &Config::srvFamilyMode},
    {"header_firefox", IniKeyKind::Text, "", &Config::headerFirefox},
    {"header_ie", IniKeyKind::Text, "", &Config::headerIe},
    {"header_other", IniKeyKind::Text, "", &Config::headerOther},
    {"logpath", IniKeyKind::Text, "", &Config::logPath},
    {"threadcnt", IniKeyKind::Text, "", &Config::threadCount},
    {"urllog1", IniKeyKind::Text, "", &Config::urlLog1},
    {"host", IniKeyKind::Upstream, "", &Config::upstreamHost},
    {"port", IniKeyKind::Upstream, "", &Config::upstreamPort},
    {"bbs_suffix1", IniKeyKind::TextOrDefault, ".bbs.test", &Config::bbsSuffix1},
    {"bbs_suffix2", IniKeyKind::TextOrDefault, ".bbs2.test", &Config::bbsSuffix2},
    {"redirector", IniKeyKind::TextOrDefault, "jump.bbs.test", &Config::redirector},
    {"video_suffix", IniKeyKind::TextOrDefault, "vid.test", &Config::videoSuffix},
    {"profile_site", IniKeyKind::TextOrDefault, "be.bbs.test", &Config::profileSite},
    {"tunnel_allow", IniKeyKind::TextOrDefault, "443", &Config::tunnelAllow},
    {"listen", IniKeyKind::TextOrDefault, "1121", &Config::listen},
    {"verbose", IniKeyKind::Text, "", &Config::verbose},
    {"mark_new", IniKeyKind::Text, "", &Config::markNew},
    {"ng_chain", IniKeyKind::Text, "", &Config::ngChain},
    {"styled_pages", IniKeyKind::Text, "", &Config::styledPages},
    {"dat_range", IniKeyKind::Text, "", &Config::datRange},
    {"keep_upstream", IniKeyKind::Text, "", &Config::keepUpstream},
    {"relay_loop", IniKeyKind::TextOrDefault, "1", &Config::relayLoop},
    {"plain_anchors", IniKeyKind::Text, "", &Config::plainAnchors},
    {"utf8_boards", IniKeyKind::Text, "", &Config::utf8Boards},
    {"search_index", IniKeyKind::Text, "", &Config::searchIndex},
    {"timeout_head", IniKeyKind::TextOrDefault, "60", &Config::timeoutHeadText},
    {"timeout_idle", IniKeyKind::TextOrDefault, "1", &Config::timeoutIdleText},
    {"timeout_connect", IniKeyKind::TextOrDefault, "30", &Config::timeoutConnectText},
    {"timeout_upstream", IniKeyKind::TextOrDefault, "300", &Config::timeoutUpstreamText},
    {"timeout_tunnel", IniKeyKind::TextOrDefault, "3600", &Config::timeoutTunnelText},
    {"max_connections", IniKeyKind::TextOrDefault, "4096", &Config::maxConnectionsText},
    {"max_held_mb", IniKeyKind::TextOrDefault, "256", &Config::maxHeldMbText},
    {"tls_intercept", IniKeyKind::Text, "", &Config::tlsIntercept},
    {"bbs_upstream_https", IniKeyKind::Text, "", &Config::bbsUpstreamHttps},
};

// A positive whole number of the ini text, capped; `fallback` for anything else.
static long long PositiveNumber(const std::string& text, long long fallback, long long cap) {
    long long v = LeadingDecimal(text);
    if (v <= 0)
        return fallback;
    return v > cap ? cap : v;
}

// The numbers of the limit keys, from their texts.
static void ApplyLimits(Config* config) {
    constexpr long long kMaxSeconds = 24 * 3600 * 24;  // 24 days: milliseconds fit in an int
    config->timeoutHeadMs = int(PositiveNumber(config->timeoutHeadText, 60, kMaxSeconds) * 1000);
    config->timeoutIdleMs = int(PositiveNumber(config->timeoutIdleText, 1, kMaxSeconds) * 1000);
    config->timeoutConnectMs =
        int(PositiveNumber(config->timeoutConnectText, 30, kMaxSeconds) * 1000);
    config->timeoutUpstreamMs =
        int(PositiveNumber(config->timeoutUpstreamText, 300, kMaxSeconds) * 1000);
    config->timeoutTunnelMs =
        int(PositiveNumber(config->timeoutTunnelText, 3600, kMaxSeconds) * 1000);
    config->maxConnections = int(PositiveNumber(config->maxConnectionsText, 4096, 1 << 20));
    config->maxHeldBytes = PositiveNumber(config->maxHeldMbText, 256, 1 << 20) << 20;
}

std::span<const IniKey> IniKeys() { return kIniKeys; }

// Applies the table's Text and TextOrDefault keys of `kind` to *config.
static void ApplyKeys(std::string_view iniText, IniKeyKind kind, Config* config) {
    for (const IniKey& k : kIniKeys) {
        if (k.kind != kind)
            continue;
        std::string v;
        bool found = IniValue(iniText, k.name, &v) == 0;
        if (kind == IniKeyKind::TextOrDefault)
            config->*k.field = found && !v.empty() ? v : std::string(k.defaultValue);
        else
            config->*k.field = found ? v : std::string(k.defaultValue);
    }
}

Config LoadConfig(std::string_view iniText) {
    Config config;
    ApplyKeys(iniText, IniKeyKind::Text, &config);
    if (config.srvMode.empty())
        config.srvMode.assign(1, '0');  // not = "0": GCC 12 -O2 warns falsely (-Wrestrict)
    if (config.srvMode[0] != '1') {
        config.serverAddress = "127.0.0.1";
        config.srvFamilyMode = "127.0.0.1";
    }
    UpstreamFromIni(iniText, &config);
    ApplyKeys(iniText, IniKeyKind::TextOrDefault, &config);
    ApplyLimits(&config);
    return config;
}

void LoadHeadInserts(Config* config) {
    config->headInsert[0] = DefaultHeadInsert(config->serverAddress, config->listenPort);
    const char* files[] = {"skin/header_firefox.txt", "skin/header_ie.txt",
                           "skin/header_other.txt"};
    for (int i = 1; i <= 3; i++)
        if (LoadHeadInsert(files[i - 1], i, config) == -1)
            config->headInsert[size_t(i)] = config->headInsert[0];
}

void ReadSiteSettings(Config* config) {
    std::string raw;
    (void)ReadBinaryFile(kIniPath, &raw);
    ApplyKeys(raw, IniKeyKind::TextOrDefault, config);
    ApplyLimits(config);
}
