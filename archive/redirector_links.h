// Links through the BBS's outbound-link redirector made direct in a BBS page,
// with the length rule of the body that carries them.
#pragma once

#include <string_view>

#include "base/http_message.h"

// Replaces every `pattern` in the body by `replacement`; n is the length rule:
// -1 cuts the body before its first "</html>", otherwise n less the bytes the
// replacements removed.
void ReplaceInBody(Body* body, std::string_view pattern, std::string_view replacement, long long n);
// For a BBS page (bbsFlag 1): links through the outbound-link redirector become
// direct links; a "Content-Length" follows the new length and "Transfer-Encoding"
// goes (a held chunked body is already decoded).
void RewriteRedirectorLinks(HttpMessage* response, int bbsFlag);
