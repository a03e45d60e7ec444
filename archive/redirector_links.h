// Links through the BBS's outbound-link redirector made direct in a BBS page,
// with the length rule of the body that carries them.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"

// Replaces every `pattern` in the body by `replacement`; n is the length rule:
// -1 cuts the body before its first "</html>", otherwise n less the bytes the
// replacements removed.
void ReplaceInBody(Body* body, std::string_view pattern, std::string_view replacement, long long n);
// Links through the redirector `redirector` in an HTML text made direct, in
// both forms its links take: "\"http://REDIRECTOR/host/path" becomes
// "\"http://host/path", and the query form "\"http://REDIRECTOR/?URL", URL an
// http or https address, becomes "\"URL". *removed (when given) receives the
// number of bytes the text lost. An empty redirector changes nothing.
[[nodiscard]] std::string DirectRedirectorLinks(std::string_view text, std::string_view redirector,
                                                long long* removed = nullptr);
// What every link through `redirector` starts with: "\"http://REDIRECTOR/".
[[nodiscard]] std::string RedirectorLinkPattern(std::string_view redirector);
// True when `text` holds a link through `redirector` (not empty).
[[nodiscard]] bool HasRedirectorLink(std::string_view text, std::string_view redirector);
// For a BBS page (bbsFlag 1): links through the outbound-link redirector become
// direct links (DirectRedirectorLinks); a "Content-Length" follows the new length and
// "Transfer-Encoding" goes (a held chunked body is already decoded).
void RewriteRedirectorLinks(HttpMessage* response, int bbsFlag);
