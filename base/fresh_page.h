// Pages that Kelmor builds are fresh on every visit: the validators and the
// expiry of the BBS's reply do not describe them, and no cache may keep them.
#pragma once

#include <string_view>

#include "base/http_message.h"

// The header line that every page of Kelmor's own carries.
inline constexpr std::string_view kNoCacheLine = "Cache-Control: no-cache\r\n";

// Marks every "Last-Modified", "ETag", "Expires", "Cache-Control" and "Age"
// header (case ignored) as removed and appends "Cache-Control: no-cache".
void MakeFreshPage(HeaderList* headers);
