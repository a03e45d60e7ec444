// Strict request framing; see request_check.h.
#include "proxy/request_check.h"

#include <vector>

#include "base/text.h"

// Checks a request's head so that one reading of where its body ends remains, and builds the error
// answer for a refused one. ScanHeadLine runs over the raw lines and gathers its findings in a
// HeadScan, which CheckRequestHead must get complete, since it judges those findings before it
// looks at the parsed headers. CheckRequestHead then refuses what is ambiguous and rewrites what
// is merely repeated, so the request it accepts may differ from the one received. StatusAnswer
// turns a status such as the ones it returns into a whole response.
bool HasControlBytes(std::string_view line) {
    for (char ch : line) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
        // below 0x20; unsigned, they are let through.
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return true;
    }
    return false;
}

// Called once per line on the same scan: headBytes adds up and controlBytes, once set, stays set.
// The line ending counts towards the size, so "A: b" with CR LF adds 6.
void ScanHeadLine(std::string_view rawLine, HeadScan* scan) {
    scan->headBytes += rawLine.size();
    std::string_view content = rawLine;
    // LF goes before CR, and at most one of each, so a second CR before the line ending, or a CR
    // inside the line, is still there to be found as a control byte.
    if (!content.empty() && content.back() == '\n')
        content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r')
        content.remove_suffix(1);
    if (HasControlBytes(content))
        scan->controlBytes = true;
}

// Comma-separated list members, trimmed, empty members dropped.
static std::vector<std::string_view> ListMembers(std::string_view value) {
    // The members are views into value, good only while its string stays unchanged.
    std::vector<std::string_view> out;
    size_t pos = 0;
    // The bound includes the size itself: after a trailing comma pos equals it, substr gives an
    // empty member there, and that is dropped. "5, ,6," yields "5" and "6".
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos)
            comma = value.size();
        std::string_view m = TrimSpacesTabs(value.substr(pos, comma - pos));
        if (!m.empty())
            out.push_back(m);
        pos = comma + 1;
    }
    return out;
}

// The coding name of a member ("gzip;q=1" gives "gzip").
static std::string_view CodingName(std::string_view member) {
    size_t semi = member.find(';');
    // Without a semicolon semi is npos, and substr takes the whole member.
    return TrimSpacesTabs(member.substr(0, semi));
}

bool LastCodingIsChunked(std::string_view transferEncoding) {
    std::vector<std::string_view> m = ListMembers(transferEncoding);
    // The emptiness test must come first, as back() on an empty list is undefined.
    return !m.empty() && EqualsNoCase(CodingName(m.back()), "chunked");
}

static bool IsKnownCoding(std::string_view name) {
    static constexpr std::string_view kKnown[] = {"chunked", "gzip",     "x-gzip",
                                                  "deflate", "compress", "x-compress"};
    for (std::string_view k : kKnown)
        if (EqualsNoCase(name, k))
            return true;
    return false;
}

std::string_view TargetAuthority(std::string_view target) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return {};
    for (size_t i = 0; i < scheme; i++) {
        char c = target[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return {};
    }
    std::string_view rest = target.substr(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    return rest.substr(0, end);
}

// Returns 0 or the status to answer with, and sets *why only on a refusal. The rewriting happens
// between the checks, so a refused request may already be partly changed.
int CheckRequestHead(HttpMessage* request, const HeadScan& scan, std::string* why) {
    if (scan.controlBytes) {
        *why = "control byte in the request head";
        return 400;
    }
    if (scan.malformedLine) {
        *why = "header line without a colon";
        return 400;
    }
    HeaderList& headers = request->headers;
    // Positions in the entries, not pointers: they hold while headers are switched off below,
    // because entries are marked dead and not erased.
    std::vector<size_t> lengths, codings, hosts;
    for (size_t i = 0; i < headers.entries.size(); i++) {
        const HeaderEntry& e = headers.entries[i];
        if (!e.live)
            continue;
        std::string_view name = TrimSpacesTabs(e.name);
        // A blank inside or around a field name hides it from us but maybe not
        // from the origin (RFC 9112 section 5.1).
        if (name.size() != e.name.size() || name.empty()) {
            *why = "blank in a header name";
            return 400;
        }
        if (EqualsNoCase(name, "content-length"))
            lengths.push_back(i);
        else if (EqualsNoCase(name, "transfer-encoding"))
            codings.push_back(i);
        else if (EqualsNoCase(name, "host"))
            hosts.push_back(i);
    }
    // Each header gives its own end of the body, and the origin might follow the other one.
    if (!lengths.empty() && !codings.empty()) {
        *why = "both Content-Length and Transfer-Encoding";
        return 400;
    }
    std::string_view length;
    for (size_t i : lengths) {
        for (std::string_view m : ListMembers(headers.entries[i].value)) {
            // Eighteen digits stay below 2^63, so an accepted length fits a signed 64-bit number.
            if (!IsAllDigits(m) || m.size() > 18) {
                *why = "malformed Content-Length";
                return 400;
            }
            // Compared as text: "5, 5" agrees, while "5" and "05" differ and are refused.
            if (!length.empty() && m != length) {
                *why = "differing Content-Lengths";
                return 400;
            }
            length = m;
        }
        if (length.empty()) {
            *why = "empty Content-Length";
            return 400;
        }
    }
    if (!lengths.empty()) {
        // A copy, because length may view into the very value that is assigned next.
        std::string one(length);
        headers.entries[lengths[0]].value = one;
        for (size_t k = 1; k < lengths.size(); k++)
            headers.entries[lengths[k]].live = 0;
    }
    if (!codings.empty()) {
        std::string joined;
        size_t chunkedCount = 0;
        std::string_view last;
        for (size_t i : codings) {
            for (std::string_view m : ListMembers(headers.entries[i].value)) {
                std::string_view name = CodingName(m);
                // An unknown coding returns 501 at once, ahead of the 400 for a wrong order.
                if (!IsKnownCoding(name)) {
                    *why = "unknown transfer coding";
                    return 501;
                }
                if (EqualsNoCase(name, "chunked"))
                    chunkedCount++;
                if (!joined.empty())
                    joined.append(", ");
                // The member goes in with its parameters: "gzip;q=1" and "chunked" in two headers
                // become "gzip;q=1, chunked" in the first, and the second is switched off.
                joined.append(m);
                last = name;
            }
        }
        // Only a final chunked marks where the body ends. "chunked, gzip" fails on the last name,
        // "chunked, chunked" on the count, and a header without members on the empty last.
        if (last.empty() || !EqualsNoCase(last, "chunked") || chunkedCount != 1) {
            *why = "Transfer-Encoding not ending in one chunked";
            return 400;
        }
        headers.entries[codings[0]].value = joined;
        for (size_t k = 1; k < codings.size(); k++)
            headers.entries[codings[k]].live = 0;
    }
    if (hosts.size() > 1) {
        *why = "more than one Host header";
        return 400;
    }
    const std::string& target = request->startLine.word2;
    if (target.find("://") != std::string::npos) {
        std::string_view authority = TargetAuthority(target);
        if (authority.empty() || authority.find('@') != std::string_view::npos) {
            *why = "absolute target without a plain host";
            return 400;
        }
        // The target's authority wins over the Host header, so both name the same host from here
        // on.
        if (hosts.empty())
            AddHeader(&headers, "Host", authority);
        else if (headers.entries[hosts[0]].value != authority)
            headers.entries[hosts[0]].value.assign(authority);
    }
    return 0;
}

std::string StatusAnswer(int status) {
    const char* reason = "Bad Request";
    switch (status) {
    case 413:
        reason = "Content Too Large";
        break;
    case 501:
        reason = "Not Implemented";
        break;
    case 502:
        reason = "Bad Gateway";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    case 504:
        reason = "Gateway Timeout";
        break;
    // Any other status is sent as 400, so number and reason always match.
    default:
        status = 400;
        break;
    }
    std::string line = std::to_string(status) + " " + reason;
    std::string body =
        "<html><head><title>" + line + "</title></head><body><h1>" + line + "</h1></body></html>\n";
    std::string msg = "HTTP/1.1 " + line + "\r\n";
    msg += "Content-Type: text/html; charset=Shift_JIS\r\n";
    // Counted from the finished body, its closing newline included.
    msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    msg += "X-Content-Type-Options: nosniff\r\n";
    msg += "Connection: close\r\n\r\n";
    msg += body;
    return msg;
}
