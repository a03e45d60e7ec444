// Pages of Kelmor's certificate authority; see ca_page.h.
#include "local/ca_page.h"

#include "base/config.h"
#include "base/html_escape.h"
#include "local/sjis_text.h"

static std::string_view PathOf(std::string_view target) {
    size_t q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

CaPageKind ClassifyCaPage(std::string_view target) {
    std::string_view path = PathOf(target);
    if (path == "/kelmor-ca.pem")
        return CaPageKind::Pem;
    if (path == "/kelmor-ca.crt")
        return CaPageKind::Der;
    if (path == "/kelmor-ca.html")
        return CaPageKind::Help;
    return CaPageKind::None;
}

// Like every answer from the proxy's own address: the script policy and
// nosniff (base/html_escape.h).
static std::string Answer(std::string_view status, std::string_view type, std::string_view extra,
                          std::string_view body, std::string_view serverAddress) {
    std::string msg = "HTTP/1.1 ";
    msg.append(status).append("\r\nContent-Type: ").append(type);
    msg.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    msg.append("\r\nCache-Control: no-store\r\n").append(OwnPageHeaders(serverAddress));
    msg.append(extra).append("\r\n").append(body);
    return msg;
}

// The NSS command lines for both browsers, the same in both languages.
static std::string Commands(std::string_view server) {
    std::string base = "http://" + std::string(server) + ":" + std::to_string(gConfig.listenPort);
    std::string s = "<pre>curl -o kelmor-ca.pem " + base + "/kelmor-ca.pem\n";
    // A Chromium that never ran has no database yet: certutil -A would fail, and
    // -N on an existing one asks for its password, so only when it is missing.
    s += "# Chromium (the first line makes its certificate database if there is none yet)\n"
         "[ -d $HOME/.pki/nssdb ] || { mkdir -p $HOME/.pki/nssdb &amp;&amp; certutil -d "
         "sql:$HOME/.pki/nssdb -N --empty-password; }\n"
         "certutil -d sql:$HOME/.pki/nssdb -A -t \"C,,\" -n \"Kelmor BBS CA\" -i "
         "kelmor-ca.pem\n";
    s += "# Firefox (the profile folder under ~/.mozilla/firefox/)\ncertutil -d "
         "sql:$HOME/.mozilla/firefox/XXXXXXXX.default-release -A -t \"C,,\" -n \"Kelmor BBS CA\" "
         "-i kelmor-ca.pem\n";
    s += "# removing it again\ncertutil -d sql:$HOME/.pki/nssdb -D -n \"Kelmor BBS CA\"</pre>\n";
    return s;
}

static std::string HelpPage(const CaPageInput& in) {
    std::string names;
    for (const std::string& n : in.permitted)
        names += (names.empty() ? "" : ", ") + ("<code>" + n + "</code>");
    if (names.empty())
        names = "<code>-</code>";
    const std::string links = "<a href=\"/kelmor-ca.crt\">kelmor-ca.crt</a> (DER), "
                              "<a href=\"/kelmor-ca.pem\">kelmor-ca.pem</a> (PEM)</p>\n";
    std::string page = "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"Shift_JIS\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>Kelmor CA</title></head><body>\n";
    page += kLocCaHeadJa;
    if (!in.interceptOn)
        page += kLocCaIsOffJa;
    page.append(kLocCaGetJa).append(links);
    if (in.interceptOn)
        page.append(kLocCaLimitJa).append(names).append(kLocCaLimitEndJa);
    else
        page.append(kLocCaLimitOffJa).append(kLocCaLimitEndJa);
    page += kLocCaFirefoxJa;
    page += kLocCaChromiumJa;
    page += kLocCaCommandJa;
    page += Commands(in.serverAddress);
    page += kLocCaOffJa;
    page += "<hr>\n<div lang=\"en\">\n<h1>Kelmor's certificate authority (BBS only)</h1>\n"
            "<p>Kelmor serves the BBS's https pages itself, for BBS hosts only, so that they get "
            "the same thread pages, pop-ups, archive, history and post log as over http. For that "
            "the browser must trust Kelmor's own certificate authority (CA).</p>\n";
    if (!in.interceptOn)
        page += "<p><b>It is off now (tls_intercept=0).</b> To use it, set tls_intercept=1 in "
                "skin/kelmor.ini and restart Kelmor.</p>\n";
    page.append("<p>Download: ").append(links);
    page += "<h2>What the name constraint means</h2>\n<p>The CA carries a critical Name "
            "Constraints extension: it can vouch only for ";
    if (in.interceptOn)
        page.append("these domains and the hosts under them: ").append(names);
    else
        page += "the BBS's domains (bbs_suffix1, bbs_suffix2) and the hosts under them. "
                "Interception is off now (tls_intercept=0), so Kelmor offers no CA: set "
                "tls_intercept=1 in skin/kelmor.ini and restart Kelmor, and this page lists "
                "the domains";
    page += ". A browser refuses a certificate that it signs for any other site (your bank, "
            "say), even if its key were stolen. Every other https site goes through Kelmor as an "
            "untouched tunnel, and Kelmor never sees inside it. The key, ca/kelmor-ca.key, never "
            "leaves Kelmor's folder.</p>\n";
    page += "<h2>Firefox</h2>\n<p>Settings &rarr; Privacy &amp; Security &rarr; Certificates "
            "&rarr; View Certificates&hellip; &rarr; Authorities &rarr; Import&hellip;, pick "
            "kelmor-ca.crt and tick &ldquo;Trust this CA to identify websites&rdquo;.</p>\n";
    page += "<h2>Chromium</h2>\n<p>Settings &rarr; Privacy and security &rarr; Security &rarr; "
            "Manage certificates &rarr; Authorities &rarr; Import, pick kelmor-ca.crt and tick "
            "&ldquo;Trust this certificate for identifying websites&rdquo;.</p>\n";
    page += "<h2>Command line (NSS certutil; Debian: libnss3-tools)</h2>\n<p>With the browser "
            "closed:</p>\n";
    page += Commands(in.serverAddress);
    page += "<h2>Turning it off</h2>\n<p>Set tls_intercept=0 in skin/kelmor.ini and restart "
            "Kelmor: the BBS's https goes through the same untouched tunnel as every other site. "
            "Remove the CA with Delete in the same dialog, or certutil -D. When the BBS suffixes "
            "(bbs_suffix1, bbs_suffix2) change, Kelmor makes a new CA (the old files stay under a "
            "dated name): import the new one.</p>\n</div>\n</body></html>\n";
    return page;
}

std::string CaPageAnswer(CaPageKind kind, const CaPageInput& in) {
    static constexpr std::string_view kNone = "no CA: tls_intercept is off\n";
    switch (kind) {
    case CaPageKind::Pem:
        if (in.pem.empty())
            return Answer("404 Not Found", "text/plain", "", kNone, in.serverAddress);
        return Answer("200 OK", "application/x-pem-file",
                      "Content-Disposition: attachment; filename=\"kelmor-ca.pem\"\r\n", in.pem,
                      in.serverAddress);
    case CaPageKind::Der:
        if (in.der.empty())
            return Answer("404 Not Found", "text/plain", "", kNone, in.serverAddress);
        return Answer("200 OK", "application/x-x509-ca-cert", "", in.der, in.serverAddress);
    case CaPageKind::Help:
        return Answer("200 OK", "text/html; charset=Shift_JIS", "", HelpPage(in), in.serverAddress);
    case CaPageKind::None:
        break;
    }
    return Answer("404 Not Found", "text/plain", "", "not found\n", in.serverAddress);
}
