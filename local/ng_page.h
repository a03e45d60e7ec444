// The NG page at http://127.0.0.1:1121/ng: shows the three NG lists of the
// home and takes a form that adds or removes one entry. A form is taken only
// from the proxy's own origin and with the token of this run, so no other
// site can change the lists through the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"
#include "proxy/byte_stream.h"

// The token of this run: 32 hexadecimal digits, random, made on first use.
[[nodiscard]] const std::string& NgPageToken();

// True when the target is the NG page's: "/ng", or "/ng" and a query.
[[nodiscard]] bool IsNgPageTarget(std::string_view target);

// The value of the first field named `name` of a URL-encoded form ("+" a
// blank, "%XX" a byte) into *value. False (and *value empty) when none is.
[[nodiscard]] bool FormField(std::string_view form, std::string_view name, std::string* value);

// True when the request comes from the proxy's own origin, "http://" and
// 127.0.0.1, localhost, [::1] or serverAddress and ":" and the listening
// port: its Origin header is that origin,
// or it has none and its Referer begins with the origin and "/". Neither
// header, or any other value, is refused.
[[nodiscard]] bool IsOwnOrigin(const HeaderList& headers, std::string_view serverAddress);

// The whole answer for a request of the NG page (the caller has checked the
// target): a GET shows the lists; a POST from the own origin with `token`
// applies its "op" (add, remove) to the list of its "kind" (word, id, name)
// and answers "303 See Other" back to the page; a POST without them "403".
// `home` holds the ng folder.
[[nodiscard]] std::string NgPageAnswer(const HttpMessage& request, std::string_view serverAddress,
                                       std::string_view home, std::string_view token);

// The local page: 1 not mine, -1 answered (the connection then ends).
[[nodiscard]] int ServeNgPage(ByteStream& client, const HttpMessage& request,
                              std::string_view serverAddress, std::string_view home);
