// The CA pages: which targets they take, what each answer carries, and the
// help page in both languages with the CA's names.
#include "local/ca_page.h"

#include <gtest/gtest.h>

#include "local/sjis_text.h"

namespace {

// The match covers the whole path: one extra letter, a folder in front or the `.key` name all give
// None. Only the help page is tried with a query, and `?x=1` does not stop it from being found.
TEST(CaPage, Targets) {
    struct Case {
        std::string_view target;
        CaPageKind want;
    };
    const Case kCases[] = {
        {"/kelmor-ca.pem", CaPageKind::Pem},
        {"/kelmor-ca.crt", CaPageKind::Der},
        {"/kelmor-ca.html", CaPageKind::Help},
        {"/kelmor-ca.html?x=1", CaPageKind::Help},
        {"/kelmor-ca.key", CaPageKind::None},
        {"/ca/kelmor-ca.key", CaPageKind::None},
        {"/kelmor-ca.pemx", CaPageKind::None},
        {"/skin/kelmor-ca.pem", CaPageKind::None},
        {"", CaPageKind::None},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ClassifyCaPage(c.target), c.want) << c.target;
}

TEST(CaPage, Answers) {
    CaPageInput on;
    on.pem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    // The length is given because the third byte is NUL: without it the view would end after two
    // bytes, and the Der row would compare too little.
    on.der = std::string_view("\x30\x82\x00\x01", 4);
    on.permitted = {"bbs.test", "bbs2.test"};
    on.serverAddress = "192.0.2.7";
    on.interceptOn = true;
    CaPageInput off;
    off.serverAddress = "127.0.0.1";
    struct Case {
        CaPageKind kind;
        const CaPageInput* in;
        std::string_view status;
        std::string_view type;
        std::string_view body;  // empty: not compared
    };
    // The rows point at `on` and `off`, so both must stay alive and unchanged while the loop runs.
    // A CaPageInput with no certificate set answers 404 for both downloads, yet the help page
    // still answers 200.
    const Case kCases[] = {
        {CaPageKind::Pem, &on, "200", "application/x-pem-file", on.pem},
        {CaPageKind::Der, &on, "200", "application/x-x509-ca-cert", on.der},
        {CaPageKind::Pem, &off, "404", "text/plain", ""},
        {CaPageKind::Der, &off, "404", "text/plain", ""},
        {CaPageKind::Help, &on, "200", "text/html; charset=Shift_JIS", ""},
        {CaPageKind::Help, &off, "200", "text/html; charset=Shift_JIS", ""},
    };
    for (const Case& c : kCases) {
        std::string a = CaPageAnswer(c.kind, *c.in);
        size_t end = a.find("\r\n\r\n");
        // Must stop the test here: with `end` at npos, `end + 4` would wrap round to 3 and the
        // checks below would run on a meaningless split.
        ASSERT_NE(end, std::string::npos);
        // The head keeps the CRLF of its last header, so a search for "Name: value\r\n" also finds
        // a header that stands last.
        std::string head = a.substr(0, end + 2), body = a.substr(end + 4);
        // "HTTP/1.1 " is 9 characters and the status 3, hence 12; the reason phrase is left out of
        // the comparison.
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::string(c.status)) << head;
        EXPECT_NE(head.find("Content-Type: " + std::string(c.type) + "\r\n"), std::string::npos)
            << head;
        EXPECT_NE(head.find("\r\nContent-Security-Policy: script-src 'self' http://"),
                  std::string::npos)
            << head;
        EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
        // Counted from the bytes that really follow the blank line, for the 404 answers too.
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << head;
        if (!c.body.empty()) {
            EXPECT_EQ(body, c.body);
        }
    }
    std::string help = CaPageAnswer(CaPageKind::Help, on);
    // Japanese and English pieces are looked for in the same answer. The shell line is expected
    // with `&amp;&amp;`, since it stands in HTML, and the PEM link carries `serverAddress`.
    for (std::string_view piece :
         {kLocCaHeadJa, kLocCaLimitJa, kLocCaFirefoxJa, kLocCaChromiumJa, kLocCaOffJa,
          std::string_view("<code>bbs.test</code>, <code>bbs2.test</code>"),
          std::string_view("Trust this CA to identify websites"),
          std::string_view("certutil -d sql:$HOME/.pki/nssdb -A -t \"C,,\""),
          std::string_view("[ -d $HOME/.pki/nssdb ] || { mkdir -p $HOME/.pki/nssdb &amp;&amp; "
                           "certutil -d sql:$HOME/.pki/nssdb -N --empty-password; }\n"),
          std::string_view("http://192.0.2.7:1121/kelmor-ca.pem"),
          std::string_view("<meta name=\"viewport\" content=\"width=device-width"),
          std::string_view("<a href=\"/kelmor-ca.crt\">"), std::string_view("tls_intercept=0")})
        EXPECT_NE(help.find(piece), std::string::npos) << piece;
    // The notice that interception is off is checked both ways, absent here and present for `off`,
    // so a page that always printed it would fail.
    EXPECT_EQ(help.find(kLocCaIsOffJa), std::string::npos);
    EXPECT_NE(CaPageAnswer(CaPageKind::Help, off).find(kLocCaIsOffJa), std::string::npos);
    EXPECT_EQ(help.find(kLocCaLimitOffJa), std::string::npos);
    // Off, the name constraint says so and how to turn it on, not an empty list.
    std::string offHelp = CaPageAnswer(CaPageKind::Help, off);
    for (std::string_view piece :
         {kLocCaLimitOffJa,
          std::string_view("only for the BBS's domains (bbs_suffix1, "
                           "bbs_suffix2) and the hosts under them. "
                           "Interception is off now (tls_intercept=0)"),
          std::string_view("set tls_intercept=1 in skin/kelmor.ini and restart Kelmor, and "
                           "this page lists the domains.")})
        EXPECT_NE(offHelp.find(piece), std::string::npos) << piece;
    // An empty `permitted` list must not show up as a dash in place of the domain names.
    EXPECT_EQ(offHelp.find("<code>-</code>"), std::string::npos) << offHelp;
    EXPECT_EQ(offHelp.find(kLocCaLimitJa), std::string::npos);
    EXPECT_EQ(offHelp.find("only for these domains"), std::string::npos);
}

}  // namespace
