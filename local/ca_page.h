// The proxy's own pages that hand out Kelmor's certificate authority: the
// certificate as PEM ("/kelmor-ca.pem") and DER ("/kelmor-ca.crt"), and a
// page in Japanese and English on importing it ("/kelmor-ca.html").
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class CaPageKind { None, Pem, Der, Help };

// Which of the three pages `target` (a path, query ignored) asks for.
[[nodiscard]] CaPageKind ClassifyCaPage(std::string_view target);

// What the pages show. `pem` and `der` are empty when interception is off
// (or the CA could not be loaded): the certificate pages then answer 404.
struct CaPageInput {
    std::string_view pem;
    std::string_view der;
    std::vector<std::string> permitted;  // the CA's DNS subtrees
    std::string_view serverAddress;      // where the proxy listens
    bool interceptOn = false;
};

// The whole answer for `kind` (not None): status line, headers, body. The
// help page is Shift_JIS HTML.
[[nodiscard]] std::string CaPageAnswer(CaPageKind kind, const CaPageInput& in);
