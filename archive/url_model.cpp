// BBS URL model; see url_model.h.
#include "archive/url_model.h"

#include "engine/config.h"

bool IsBbsUrl(std::string_view url) {
    return url.find(gConfig.bbsSuffix1) != std::string_view::npos ||
           url.find(gConfig.bbsSuffix2) != std::string_view::npos;
}

bool IsDatRequest(const StartLine& request) {
    (void)request;
    return false;
}

void RewriteReadUrl(StartLine* request, int firefox, std::string* rangeText,
                    std::string_view sentTarget) {
    (void)request;
    (void)firefox;
    (void)rangeText;
    (void)sentTarget;
}

void ThreadUrlField(std::string_view url, std::string* out, int mode) {
    (void)url;
    (void)out;
    (void)mode;
}

static bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsSafeHost(std::string_view host) {
    if (host.empty() || host.size() > 255)
        return false;
    for (char c : host)
        if (!IsAsciiAlnum(c) && c != '.' && c != '-')
            return false;
    // "." and ".." alone would name the folder itself or its parent.
    return host != "." && host != ".." && host.find("..") == std::string_view::npos;
}

bool IsSafeName(std::string_view name, size_t maxLen) {
    if (name.empty() || name.size() > maxLen)
        return false;
    for (char c : name)
        if (!IsAsciiAlnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    return name.find("..") == std::string_view::npos && name != ".";
}

std::string ClientFolderName(std::string_view clientAddress, std::string_view srvFamilyMode) {
    if (!srvFamilyMode.empty() && srvFamilyMode[0] == '1')
        return std::string(clientAddress);
    return std::string(srvFamilyMode);
}
