// The redirector rewrite; see redirector_links.h.
#include "archive/redirector_links.h"

#include "base/config.h"

void ReplaceInBody(Body* body, std::string_view pattern, std::string_view replacement, long long n) {
    const std::string& text = body->data;
    std::string result;
    long long count = 0;
    size_t pos = 0;
    if (!pattern.empty()) {
        for (;;) {
            size_t hit = text.find(pattern, pos);
            if (hit == std::string::npos)
                break;
            result.append(text, pos, hit - pos).append(replacement);
            pos = hit + pattern.size();
            count++;
        }
    }
    result.append(text, pos, std::string::npos);
    long long newLength;
    if (n == -1) {
        size_t end = result.find("</html>");
        newLength = end == std::string::npos ? (long long)result.size() : (long long)end;
    } else {
        newLength = n - ((long long)pattern.size() - (long long)replacement.size()) * count;
    }
    if (newLength < 0 || newLength > (long long)result.size())
        newLength = (long long)result.size();
    result.resize(size_t(newLength));
    int readCount = body->newReadCount;
    *body = Body{};
    body->data = std::move(result);
    body->newReadCount = readCount;
}

void RewriteRedirectorLinks(HttpMessage* response, int bbsFlag) {
    if (bbsFlag == 0 || response->body.data.empty())
        return;
    std::string pattern = "\"http://" + gConfig.redirector + "/";
    const char* replacement = "\"http://";
    const std::string* te = HeaderValue(response->headers, "transfer-encoding");
    bool chunked = te != nullptr && EqualsNoCase(*te, "chunked");
    if (chunked) {
        // The held body is decoded already: all of it is page text.
        ReplaceInBody(&response->body, pattern, replacement, (long long)response->body.data.size());
    }
    SetHeader(&response->headers, HeaderMode::Remove, "Transfer-Encoding", "");
    if (chunked)
        return;
    long long n = GetContentLength(response->headers);
    ReplaceInBody(&response->body, pattern, replacement, n);
    if (FindHeader(response->headers, "Content-Length") != -1)
        SetHeader(&response->headers, HeaderMode::Replace, "Content-Length",
                  std::to_string(response->body.data.size()));
}
