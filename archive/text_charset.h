// Which character set a thread's dat is written in: Shift_JIS, as the BBS has
// always served it, or UTF-8, as newer boards serve it. Nothing is converted;
// a UTF-8 dat only gets a page labelled and worded in UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool IsUtf8Text(std::string_view text);
// True when every byte of `text` stands in a character of code page 932:
// ASCII, half-width katakana, or a lead byte of an assigned row followed by
// a trail byte.
[[nodiscard]] bool IsShiftJisText(std::string_view text);
// True when a Content-Type value names the charset UTF-8 ("utf-8" or "utf8",
// case ignored).
[[nodiscard]] bool CharsetIsUtf8(std::string_view contentType);
// True when `host` is one of the comma-separated names of `list`; a name
// that begins with "." stands for every host ending in it.
[[nodiscard]] bool HostInList(std::string_view list, std::string_view host);
// 1 when the dat of this reply is UTF-8: its Content-Type says so, or the
// host is in `utf8Boards`, or the body has bytes above 0x7F and is UTF-8 but
// no Shift_JIS. Otherwise 0.
[[nodiscard]] int DatIsUtf8(const HeaderList& replyHeaders, std::string_view host,
                            std::string_view utf8Boards, std::string_view body);
// The head insert of a UTF-8 page: every "charset=Shift_JIS" (case ignored,
// also "shift-jis", "sjis", "x-sjis" and "windows-31j") becomes
// "charset=UTF-8".
[[nodiscard]] std::string Utf8HeadInsert(std::string_view headInsert);
