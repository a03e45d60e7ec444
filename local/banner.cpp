// Auto-config file and banner page; see banner.h.
#include "local/banner.h"

int ServeProxyPac(int clientFd, const HttpMessage& request) {
    (void)clientFd;
    (void)request;
    return 1;
}

int ServeBanner(int clientFd, std::string_view host) {
    (void)clientFd;
    (void)host;
    return 1;
}
