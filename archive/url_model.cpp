// BBS URL model; see url_model.h.
#include "archive/url_model.h"

#include <ctime>

#include "base/config.h"
#include "base/folders.h"

static constexpr std::string_view kReadCgi = "test/read.cgi/";
static constexpr size_t kMaxRangeChars = 100;
static constexpr size_t npos = std::string_view::npos;

static bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One suffix: "bbs.test" or ".bbs.test" both name the domain bbs.test.
static bool HostHasSuffix(std::string_view host, std::string_view suffix) {
    if (!suffix.empty() && suffix.back() == '.')
        suffix.remove_suffix(1);
    if (!suffix.empty() && suffix.front() == '.')
        suffix.remove_prefix(1);
    if (suffix.empty() || host.size() < suffix.size())
        return false;
    if (!EqualsNoCase(host.substr(host.size() - suffix.size()), suffix))
        return false;
    // Equal, or the byte before the suffix ends a label.
    return host.size() == suffix.size() || host[host.size() - suffix.size() - 1] == '.';
}

bool IsBbsHost(std::string_view host, std::string_view suffix1, std::string_view suffix2) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    // A host that ends in a dot after dropping one ("x.bbs.test..") or holds an
    // empty label is no name a resolver takes as the BBS.
    if (host.empty() || host.back() == '.' || host.front() == '.' || host.find("..") != npos)
        return false;
    // Only a host name's own bytes: a "/", ":" or "@" means this is no bare name.
    for (char c : host)
        if (!IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    return HostHasSuffix(host, suffix1) || HostHasSuffix(host, suffix2);
}

bool IsBbsHost(std::string_view host) {
    return IsBbsHost(host, gConfig.bbsSuffix1, gConfig.bbsSuffix2);
}

// The host name of an absolute URL: from after "://" to the first "/", "?"
// or "#", a port cut. Empty for any other text.
static std::string_view UrlHostName(std::string_view url, size_t* at) {
    size_t scheme = url.find("://");
    if (scheme == npos)
        return {};
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == npos ? npos : end - start);
    size_t colon = authority.find(':');
    *at = start;
    return authority.substr(0, colon);
}

bool IsBbsUrl(std::string_view url) {
    size_t at = 0;
    return IsBbsHost(UrlHostName(url, &at));
}

// Position and length of the BBS suffix that ends the host of the absolute
// `url` (a trailing dot counted in the length), the first suffix tried first;
// npos when the host is no BBS host. A suffix elsewhere in the URL is never
// taken: the host decides, and the fields after it are found from its end.
static size_t FindBbsSuffix(std::string_view url, size_t* length) {
    *length = 0;
    size_t at = 0;
    std::string_view host = UrlHostName(url, &at);
    if (!IsBbsHost(host))
        return npos;
    size_t hostEnd = at + host.size();
    std::string_view name = host;
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    for (std::string_view suffix :
         {std::string_view(gConfig.bbsSuffix1), std::string_view(gConfig.bbsSuffix2)}) {
        if (!suffix.empty() && suffix.back() == '.')
            suffix.remove_suffix(1);
        if (!suffix.empty() && suffix.front() == '.')
            suffix.remove_prefix(1);
        // The host must hold a label before the suffix, so that the suffix's
        // dot lies inside the host.
        if (suffix.empty() || name.size() <= suffix.size() + 1 ||
            !EqualsNoCase(name.substr(name.size() - suffix.size()), suffix) ||
            name[name.size() - suffix.size() - 1] != '.')
            continue;
        size_t p = at + name.size() - suffix.size() - 1;
        *length = hostEnd - p;
        return p;
    }
    return npos;
}

bool IsDatRequest(const StartLine& request) {
    std::string_view target = request.word2;
    size_t n = 0;
    if (FindBbsSuffix(target, &n) == npos)
        return false;
    size_t dot = target.rfind('.');
    if (dot == npos)
        return false;
    return target.substr(dot) == ".dat";
}

void RewriteReadUrl(StartLine* request, int firefox, std::string* rangeText,
                    std::string_view sentTarget) {
    size_t suffixLength = 0;
    if (FindBbsSuffix(sentTarget, &suffixLength) == npos || sentTarget.find(kReadCgi) == npos)
        return;
    std::string w = ReplaceAll(sentTarget, kReadCgi, "");
    std::string_view wv = w;
    size_t n = 0;
    size_t p = FindBbsSuffix(wv, &n);
    // Cutting "test/read.cgi/" can take the suffix with it ("x.bbs.test/read.cgi/"
    // without the "/test" path): that is no thread URL, so it goes out as sent.
    if (p == npos)
        return;
    // Two past the suffix: beyond the slash that ends the host and the board's
    // first character, so the slash found is the one that ends the board.
    size_t h = wv.find('/', p + n + 2);
    if (h == npos)
        return;
    std::string_view base = wv.substr(0, h);
    size_t m = wv.find('/', h + 2);
    std::string target;
    std::string range;
    if (m == npos) {
        if (h + 1 >= wv.size())
            return;
        std::string_view k = wv.substr(h + 1);
        target.append(base).append("/dat/").append(k);
        if (k.find('.') == npos)
            target.append(".dat");
    } else {
        std::string_view k = wv.substr(h + 1, m - h - 1);
        target.append(base).append("/dat/").append(k).append(".dat");
        std::string_view t = wv.substr(m + 1);
        size_t q = t.find('?');
        if (firefox == 0 && q != npos) {
            // "?st=50": the number follows the "?" and three more characters.
            range.assign(q + 4 <= t.size() ? t.substr(q + 4) : std::string_view());
        } else if (!t.empty() && t[0] != 'l') {
            range.assign(t);
        }
        if (range.size() > kMaxRangeChars)
            range.resize(kMaxRangeChars);
    }
    request->word2 = std::move(target);
    if (!range.empty())
        *rangeText = std::move(range);
}

void ThreadUrlField(std::string_view url, std::string* out, int mode) {
    std::string w;
    size_t r = url.find(kReadCgi);
    bool readForm = r != npos && r > 0;
    if (readForm) {
        w.append(url.substr(0, r)).append(url.substr(r + kReadCgi.size())).append("/");
    } else {
        w.assign(url);
    }
    if (mode == 2) {
        *out = std::to_string(static_cast<long>(std::time(nullptr)));
        return;
    }
    std::string_view wv = w;
    size_t n = 0;
    size_t p = FindBbsSuffix(wv, &n);
    if (p == npos || p == 0)
        return;
    // The text between two positions, empty when the closing one is missing.
    auto between = [&](size_t open, size_t close) -> std::string {
        if (open == npos || close == npos)
            return std::string();
        return std::string(wv.substr(open + 1, close - open - 1));
    };
    size_t s1 = wv.find('/', p);
    size_t s2 = s1 == npos ? npos : wv.find('/', s1 + 1);
    if (mode == 0) {
        *out = between(s1, s2);
        return;
    }
    if (readForm) {
        size_t s3 = s2 == npos ? npos : wv.find('/', s2 + 1);
        *out = between(s2, s3);
        return;
    }
    size_t s = wv.rfind('/');
    size_t dot = s == npos ? npos : wv.find('.', s);
    *out = between(s, dot);
}

bool IsSafeHost(std::string_view host) {
    if (host.empty() || host.size() > 255)
        return false;
    for (char c : host)
        if (!IsAsciiAlnum(c) && c != '.' && c != '-')
            return false;
    // "." and ".." alone would name the folder itself or its parent.
    return host != "." && host != ".." && host.find("..") == npos;
}

bool IsSafeName(std::string_view name, size_t maxLen) {
    if (name.empty() || name.size() > maxLen)
        return false;
    for (char c : name)
        if (!IsAsciiAlnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    return name.find("..") == npos && name != ".";
}

std::string ClientFolderName(std::string_view clientAddress, std::string_view srvFamilyMode) {
    if (!srvFamilyMode.empty() && srvFamilyMode[0] == '1')
        return std::string(clientAddress);
    return std::string(srvFamilyMode);
}

int MakeThreadPaths(std::string_view logPath, std::string_view clientFolder, std::string_view host,
                    std::string_view board, std::string_view key, ThreadPaths* out) {
    *out = ThreadPaths{};
    // Without a log folder the paths would start at the file-system root.
    if (logPath.empty() || clientFolder.empty() || !IsSafeHost(host) ||
        !IsSafeName(board, kMaxBoardBytes) || !IsSafeName(key, kMaxKeyBytes))
        return -1;
    // The longest name in the board folder decides whether every path fits;
    // checking first means the path limit can never end the process.
    std::string folder(logPath);
    if (!PathPartFits(folder, clientFolder) || AppendPathPart(&folder, clientFolder) != Status::Ok)
        return -1;
    std::string hostFolder = folder;
    if (!PathPartFits(folder, host) || AppendPathPart(&hostFolder, host) != Status::Ok)
        return -1;
    std::string boardFolder = hostFolder;
    if (!PathPartFits(hostFolder, board) || AppendPathPart(&boardFolder, board) != Status::Ok)
        return -1;
    std::string nameMailName = std::string(board) + ".tmp";
    std::string keyStem(key);
    if (!PathPartFits(boardFolder, nameMailName) || !PathPartFits(boardFolder, keyStem + ".dat"))
        return -1;
    ThreadPaths p;
    p.hostFolder = hostFolder;
    p.boardFolder = boardFolder;
    p.nameMail = boardFolder + "/" + nameMailName;
    p.readCount = boardFolder + "/" + keyStem + ".red";
    p.stored = boardFolder + "/" + keyStem + ".dat";
    p.postLog = boardFolder + "/" + keyStem + ".txt";
    *out = std::move(p);
    return 0;
}
