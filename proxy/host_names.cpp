// Host names and addresses; see host_names.h.
#include "proxy/host_names.h"

#include <vector>

#include "base/config.h"
#include "base/text.h"

bool SplitHostPort(std::string_view authority, std::string* host, std::string* port) {
    port->clear();
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close != std::string_view::npos) {
            host->assign(authority.substr(1, close - 1));
            std::string_view rest = authority.substr(close + 1);
            if (rest.empty() || rest[0] != ':')
                return false;
            port->assign(rest.substr(1));
            return true;
        }
    }
    size_t colon = authority.find(':');
    host->assign(authority.substr(0, colon));
    if (colon == std::string_view::npos)
        return false;
    port->assign(authority.substr(colon + 1));
    return true;
}

// Written at start-up only, then read by every worker without a lock.
static std::vector<std::string> gOwnNames;

void NoteOwnHostName(std::string_view name) {
    if (!name.empty())
        gOwnNames.emplace_back(name);
}

bool IsOwnHost(std::string_view host) {
    if (host == gConfig.serverAddress || host == "127.0.0.1" || host == "::1" ||
        EqualsNoCase(host, "localhost"))
        return true;
    for (const std::string& name : gOwnNames)
        if (EqualsNoCase(host, name))
            return true;
    return false;
}
