// The configuration: the ini file "skin/kelmor.ini" with its two readers and
// its key table, the typed Config built from it, and the HTML head inserts.
// The start-up builds one Config, installs it before the accept loop starts,
// and nothing writes it afterwards: everyone reads it through gConfig (const).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"

inline constexpr const char* kIniPath = "skin/kelmor.ini";
inline constexpr int kProxyPort = 1121;
inline constexpr const char* kServerMarker = "KELMOR_SERVER_IP";
inline constexpr const char* kPortMarker = "KELMOR_SERVER_PORT";

// Filled once before the accept loop starts; read by every thread without a lock.
struct Config {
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
    // The port the proxy listens on and names in its pages: the ini key
    // "listen" (text), or --port, which wins; 1121 when neither is valid.
    std::string listen = "1121";
    int listenPort = kProxyPort;
    // "1": print the per-connection debugging lines (as --verbose does).
    std::string verbose;
    // Reading features, each "1" to turn it on: marks for new res and own
    // posts, NG chains, styled list pages (and the thread page's doctype).
    std::string markNew;
    std::string ngChain;
    std::string styledPages;
    // "1": a thread the archive holds is continued with a ranged request.
    std::string datRange;
    // "1": a browser's "Connection: close" ends only the browser's connection:
    // it is not passed on, so the connection to the server stays open for the
    // next request, and the browser's answer says "Connection: close".
    std::string keepUpstream;
    // Not "0": kept-alive plain connections wait for their next request on a
    // few event threads, which relay the requests that need nothing else
    // themselves (proxy/relay_loop.h); "0": each waits on its worker.
    std::string relayLoop;
    // The home folder, absolute: the process runs in it (so "skin/..." and
    // other relative paths are below it); dataDir holds a relative log folder
    // and reboot.log (the same folder except for the XDG home). Not ini keys.
    std::string homeDir;
    std::string dataDir;
    // Boards as independent servers of the protocol write them: "1" links
    // reply anchors left as plain text; the hosts whose dats are UTF-8.
    std::string plainAnchors;
    std::string utf8Boards;
    // "1...": the stored threads are indexed and "/search" finds them.
    std::string searchIndex;
    // Limits, as written in the ini file (seconds, a count, mebibytes) ...
    std::string timeoutHeadText = "60";
    std::string timeoutIdleText = "1";
    std::string timeoutConnectText = "30";
    std::string timeoutUpstreamText = "300";
    std::string timeoutTunnelText = "3600";
    std::string maxConnectionsText = "4096";
    std::string maxHeldMbText = "256";
    // ... and as numbers (LoadConfig; a value that is no positive number takes
    // the default): the request head complete within timeoutHeadMs of its first
    // byte (and a new connection's first byte within it too), keep-alive idle,
    // upstream connect, upstream silence, tunnel idle; live connections; bytes
    // of BBS bodies held at once.
    int timeoutHeadMs = 60000;
    int timeoutIdleMs = 1000;
    int timeoutConnectMs = 30000;
    int timeoutUpstreamMs = 300000;
    int timeoutTunnelMs = 3600000;
    int maxConnections = 4096;
    long long maxHeldBytes = 256LL << 20;
    // The BBS over https: "1" serves CONNECTs to BBS hosts with Kelmor's own
    // CA; "1" in bbsUpstreamHttps fetches plain-http BBS requests over TLS.
    std::string tlsIntercept;
    std::string bbsUpstreamHttps;
};

// The configuration of the process, installed once by the start-up; read-only.
extern const Config& gConfig;
// Makes `config` the process's configuration. The start-up calls it once,
// before the accept loop starts; unit tests call it to set up a case.
void InstallConfig(Config config);

// How the value of an ini key is read.
enum class IniKeyKind {
    Text,           // the value as it stands; "" when the key is missing
    TextOrDefault,  // the default when the key is missing or its value empty
    Upstream,       // "host" and "port": the exact-token reader of the upstream proxy
};
// One key of the ini file. The reader counts a line for every key whose name
// contains the line's key, so no key's name may contain another's.
struct IniKey {
    const char* name;
    IniKeyKind kind;
    const char* defaultValue;
    std::string Config::*field;
};
// The key table: every ini key that the program reads.
[[nodiscard]] std::span<const IniKey> IniKeys();

// Builds the configuration from the ini text through the key table, then
// applies the loopback rule: srvMode "" reads as "0", and outside family mode
// (srvMode not beginning with "1") serverAddress and srvFamilyMode are
// "127.0.0.1". The head inserts are not filled (see LoadHeadInserts).
[[nodiscard]] Config LoadConfig(std::string_view iniText);
// Fills the four head inserts for config->serverAddress: 0 the built-in one,
// 1 to 3 the files of skin/ (the built-in one when a file does not open).
void LoadHeadInserts(Config* config);

// The value of the first line of `iniText` whose key occurs inside `key`
// into *out. Returns 0 found, -1 not found.
[[nodiscard]] int IniValue(std::string_view iniText, std::string_view key, std::string* out);
// Reads the ini file anew and looks `key` up as IniValue does. Returns 0
// found, -1 not found or no file.
[[nodiscard]] int GetIniValue(std::string_view key, std::string* out);
// Sets upstreamHost, upstreamPort and upstreamEnabled of *config from the
// "host" and "port" lines of the ini file; nothing changes when it is missing.
void ReadUpstreamProxy(Config* config);
// The built-in head insert for `serverAddress` and `port`.
[[nodiscard]] std::string DefaultHeadInsert(std::string_view serverAddress, int port = kProxyPort);
// The proxy's own address and port filled into a text of the skin:
// "KELMOR_SERVER_IP:1121" (the shipped skin's way of naming the proxy) becomes
// serverAddress:port, "KELMOR_SERVER_PORT" the port, "KELMOR_SERVER_IP" the
// address. With port 1121 the bytes are those of the address alone.
[[nodiscard]] std::string FillServerMarkers(std::string_view text, std::string_view serverAddress,
                                            int port);
// Loads head insert `index` (1 to 3) of *config from `path`, "KELMOR_SERVER_IP"
// replaced by config->serverAddress. Returns 1 read, -1 cannot open (the entry
// is then empty).
[[nodiscard]] int LoadHeadInsert(const char* path, int index, Config* config);
// Reads the site settings (suffixes, redirector, video, profile, tunnel ports)
// of the ini file into *config, keeping the defaults for keys that are missing
// or empty.
void ReadSiteSettings(Config* config);
