// The configuration: the ini file "skin/kelmor.ini" with its two readers, the
// process-wide ProxyConfig block and the HTML head inserts.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/text.h"

inline constexpr const char* kIniPath = "skin/kelmor.ini";
inline constexpr int kProxyPort = 1121;
inline constexpr const char* kServerMarker = "KELMOR_SERVER_IP";

// Filled once before the accept loop starts; read by every thread without a lock.
struct ProxyConfig {
    std::string srvMode;
    std::string srvFamilyMode;
    std::string serverAddress = "127.0.0.1";
    std::string headerFirefox;
    std::string headerIe;
    std::string headerOther;
    std::string logPath;
    std::string threadCount;
    std::string urlLog1;
    std::string upstreamHost;
    std::string upstreamPort;
    int upstreamEnabled = 0;
    // Indexed by browser class: 0 built-in default, 1 firefox, 2 ie, 3 other.
    std::array<std::string, 4> headInsert;
    // Site settings: BBS domain suffixes, the outbound-link redirector, the video
    // host suffix and the member-profile host, and the ports a tunnel may open.
    std::string bbsSuffix1 = ".bbs.test";
    std::string bbsSuffix2 = ".bbs2.test";
    std::string redirector = "jump.bbs.test";
    std::string videoSuffix = "vid.test";
    std::string profileSite = "be.bbs.test";
    std::string tunnelAllow = "443";
};

extern ProxyConfig gConfig;

// Reads the ini file anew and copies the value of the first line whose key
// occurs inside `key` into *out. Returns 0 found, -1 not found or no file.
[[nodiscard]] int GetIniValue(std::string_view key, std::string* out);
// Sets upstreamHost, upstreamPort and upstreamEnabled from the "host" and
// "port" lines; nothing changes when the file is missing.
void ReadUpstreamProxy();
// The built-in head insert for `serverAddress`.
[[nodiscard]] std::string DefaultHeadInsert(std::string_view serverAddress);
// Loads head insert `index` (1 to 3) from `path`, "KELMOR_SERVER_IP" replaced by
// serverAddress. Returns 1 read, -1 cannot open (the entry is then empty).
[[nodiscard]] int LoadHeadInsert(const char* path, int index);
// Reads the site settings (suffixes, redirector, video, profile, tunnel ports),
// keeping the defaults for keys that are missing or empty.
void ReadSiteSettings();
