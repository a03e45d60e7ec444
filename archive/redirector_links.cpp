// The redirector rewrite; see redirector_links.h.
#include "archive/redirector_links.h"

#include "base/config.h"
#include "base/text.h"

// Puts `result` in the body with the length rule of both rewrites: n -1 cuts
// it before its first "</html>", otherwise it keeps n less the bytes removed.
static void SetRewrittenBody(Body* body, std::string result, long long n, long long removed) {
    long long newLength;
    if (n == -1) {
        // Without a length the text ends just before the first "</html>", so the tag itself is
        // dropped too; a text without the tag is kept whole.
        size_t end = result.find("</html>");
        newLength = end == std::string::npos ? (long long)result.size() : (long long)end;
    } else {
        // `removed` is negative when the replacements made the text longer, and the length then
        // grows: n 100 with 19 bytes removed gives 81, with -5 gives 105.
        newLength = n - removed;
    }
    // A length below zero or past the end of the text falls back to the whole text, so the resize
    // only ever shortens and never pads with zero bytes.
    if (newLength < 0 || newLength > (long long)result.size())
        newLength = (long long)result.size();
    result.resize(size_t(newLength));
    *body = Body{};
    body->data = std::move(result);
}

void ReplaceInBody(Body* body, std::string_view pattern, std::string_view replacement,
                   long long n) {
    // A reference into the body, which must stay untouched until `result` is complete;
    // SetRewrittenBody overwrites it last.
    const std::string& text = body->data;
    std::string result;
    long long count = 0;
    size_t pos = 0;
    // An empty pattern would be found at every position without moving `pos`, and the loop would
    // never end.
    if (!pattern.empty()) {
        for (;;) {
            size_t hit = text.find(pattern, pos);
            if (hit == std::string::npos)
                break;
            // The search goes on after the hit in the old text, so a replacement that holds the
            // pattern is not replaced again.
            result.append(text, pos, hit - pos).append(replacement);
            pos = hit + pattern.size();
            count++;
        }
    }
    result.append(text, pos, std::string::npos);
    SetRewrittenBody(body, std::move(result), n,
                     ((long long)pattern.size() - (long long)replacement.size()) * count);
}

std::string DirectRedirectorLinks(std::string_view text, std::string_view redirector,
                                  long long* removed) {
    // Set before the early returns, which then report 0 bytes lost.
    if (removed != nullptr)
        *removed = 0;
    if (redirector.empty())
        return std::string(text);
    const std::string pattern = RedirectorLinkPattern(redirector);
    std::string out;
    long long lost = 0;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(pattern, pos);
        if (hit == std::string_view::npos)
            break;
        size_t after = hit + pattern.size();
        std::string_view rest = text.substr(after);
        // Redirectors of today put the whole address after a "?".
        if (rest.substr(0, 8) == "?http://" || rest.substr(0, 9) == "?https://") {
            // Only the opening quote goes back; the address after the "?" brings its own scheme.
            out.append(text.substr(pos, hit - pos)).append("\"");
            lost += (long long)pattern.size();  // the pattern and "?" go, one quote stays
            pos = after + 1;
            continue;
        }
        out.append(text.substr(pos, hit - pos)).append("\"http://");
        lost += (long long)(pattern.size() - 8);
        pos = after;
    }
    // Each hit moves `pos` past a pattern that is not empty, so 0 means there was none.
    if (pos == 0)
        return std::string(text);
    out.append(text.substr(pos));
    if (removed != nullptr)
        *removed = lost;
    return out;
}

std::string RedirectorLinkPattern(std::string_view redirector) {
    // The leading quote limits matches to addresses that open a quoted value; the same address in
    // running text stays.
    std::string pattern = "\"http://";
    pattern.append(redirector).append("/");
    return pattern;
}

bool HasRedirectorLink(std::string_view text, std::string_view redirector) {
    if (redirector.empty())
        return false;
    return FindBytes(text, RedirectorLinkPattern(redirector)) != std::string_view::npos;
}

// The body after the rewrite, with the length rule of ReplaceInBody.
static void DirectLinksInBody(Body* body, long long n) {
    long long removed = 0;
    std::string result = DirectRedirectorLinks(body->data, gConfig.redirector, &removed);
    SetRewrittenBody(body, std::move(result), n, removed);
}

void RewriteRedirectorLinks(HttpMessage* response, int bbsFlag) {
    if (bbsFlag == 0 || response->body.data.empty())
        return;
    const std::string* te = HeaderValue(response->headers, "transfer-encoding");
    bool chunked = te != nullptr && EqualsNoCase(*te, "chunked");
    if (chunked) {
        // The held body is decoded already: all of it is page text.
        DirectLinksInBody(&response->body, (long long)response->body.data.size());
    }
    SetHeader(&response->headers, HeaderMode::Remove, "Transfer-Encoding", "");
    // A chunked body was rewritten at its full size, so the length rule below must not run on it
    // again.
    if (chunked)
        return;
    long long n = GetContentLength(response->headers);
    DirectLinksInBody(&response->body, n);
    // Taken from the body as it ended up, after any cut or fallback; a response without the header
    // does not gain one.
    if (FindHeader(response->headers, "Content-Length") != -1)
        SetHeader(&response->headers, HeaderMode::Replace, "Content-Length",
                  std::to_string(response->body.data.size()));
}
