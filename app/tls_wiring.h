// The BBS over https, wired into the pipeline: Kelmor's CA loaded or made at
// start-up, CONNECTs to BBS hosts served by Kelmor itself, the verified TLS
// link to the real server, the CA pages and the skin under the BBS origin.
#pragma once

#include <string_view>

// Sets it all up when "tls_intercept" (or "bbs_upstream_https") asks for it;
// the CA lives in `home` (the folder that holds skin/). A CA that cannot be
// loaded leaves interception off (stderr says why). The CA is loaded or made,
// and the trust store checked, at once (in a short-lived child process); this
// process sets them up at the first TLS connection. Called once by
// WireFeatures, after the configuration is installed.
void WireTls(std::string_view home);

// True when CONNECTs to BBS hosts are intercepted (the CA is ready).
[[nodiscard]] bool TlsInterceptOn();
