// HTML escaping for pages served from the proxy's own address: plain text,
// text that is HTML already (BBS titles and names), and the allowlist that BBS
// markup (a dat body) passes through. All of them work on Shift_JIS bytes.
#pragma once

#include <string>
#include <string_view>

// `text` as HTML text or a quoted attribute value: "&", "<", ">", "\"" and "'"
// become entities. Shift_JIS trail bytes are never touched (no byte escaped
// here is a trail byte), so no two-byte character is split.
[[nodiscard]] std::string EscapeHtml(std::string_view text);
// Appends EscapeHtml(text) to *out.
void AppendEscapedHtml(std::string* out, std::string_view text);

// `text` as HTML element content: only "&", "<" and ">" become entities, so
// quotes and apostrophes keep their bytes. Never for attribute values.
void AppendEscapedHtmlText(std::string* out, std::string_view text);

// `text` that the BBS already wrote as HTML without markup (a thread title, a
// poster name): "<", ">", "\"" and "'" become entities, and "&" too unless it
// opens a well-formed entity ("&gt;", "&#62;", "&#x3e;"), which is kept, so
// what the BBS escaped shows as before.
[[nodiscard]] std::string EscapeHtmlKeepEntities(std::string_view text);

// BBS markup through an allowlist: the tags br, b, i, hr, font (its color
// attribute only) and a (href when it is http:, https: or a relative URL
// without a scheme, target when it is "_blank"), closing tags of b, i, font and
// a, and well-formed entities are kept; every other "<" and bare "&" becomes an
// entity. Kept tags are written anew from their allowed attributes (name as
// written, value in double quotes, a colon in an href as "&#58;"), so "on..."
// attributes, other schemes and stray quotes never come through. A lead byte takes its trail byte
// only when that is a valid trail byte, as a browser decodes it.
[[nodiscard]] std::string SanitizeBbsMarkup(std::string_view markup);

// True when `href` (as written in the attribute, entities undecoded) is an
// http:// or https:// URL or a relative URL that names no scheme.
[[nodiscard]] bool IsSafeHref(std::string_view href);

// The header lines (each ending in CR LF) that every answer from the proxy's
// own address carries: a Content-Security-Policy that runs only scripts of the
// proxy's own address (and the five inline pop-up handlers of the res
// renderer, by their hashes), and "X-Content-Type-Options: nosniff".
[[nodiscard]] std::string OwnPageHeaders(std::string_view serverAddress);

// The charset that the proxy's own text answers name: all its HTML is Shift_JIS.
inline constexpr std::string_view kOwnCharset = "; charset=Shift_JIS";
