// Auto-config file and banner page; see banner.h.
#include "local/banner.h"

#include <string>
#include <vector>

#include "base/config.h"
#include "local/local_text.h"
#include "local/sjis_text.h"
#include "proxy/host_names.h"
#include "proxy/socket_io.h"

static constexpr const char* kPacTemplatePath = "skin/proxy2.pac";

Handled ServeProxyPac(ByteStream& client, const HttpMessage& request) {
    // Only the exact path: a query string or an absolute URL is some other page.
    if (request.startLine.word2 != "/proxy2.pac")
        return Handled::Declined;
    std::vector<std::string> pieces;
    // Without the template there is nothing sensible to send; the browser sees
    // the connection close and keeps its own fallback.
    if (ReadTextPieces(kPacTemplatePath, &pieces) == -1)
        return Handled::Done;
    std::string body = FillPieces(pieces, gConfig.serverAddress, false, {});
    (void)client.WriteAll(TextAnswer("text/plain", body));
    return Handled::Done;
}

Handled ServeBanner(ByteStream& client, std::string_view host, bool caLink) {
    if (!IsOwnHost(host))
        return Handled::Declined;
    std::string body(kLocBannerBody);
    if (caLink)
        body.insert(body.rfind("</html>"), kLocBannerCaLink);
    (void)client.WriteAll(OwnAnswer("HTTP/1.0 200 OK", "text/html", body, true));
    return Handled::Done;
}
