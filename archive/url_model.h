// The BBS URL model: which requests are BBS and dat requests, the read.cgi to
// dat rewrite, the board/key/time fields of a thread URL, and the checks that
// keep request text out of paths it must not reach.
#pragma once

#include <string>
#include <string_view>

#include "engine/http_message.h"

// True when `url` contains the first or the second BBS domain suffix.
[[nodiscard]] bool IsBbsUrl(std::string_view url);
// True when the request target names a BBS dat file.
[[nodiscard]] bool IsDatRequest(const StartLine& request);
// For a read.cgi `sentTarget`, replaces request->word2 by the absolute dat URL
// and may fill *rangeText (at most 100 characters). Otherwise changes nothing.
void RewriteReadUrl(StartLine* request, int firefox, std::string* rangeText,
                    std::string_view sentTarget);
// Mode 0 board, 1 key, 2 current time (seconds since the epoch, decimal).
// In modes 0 and 1 *out is untouched when the URL holds no BBS suffix past its
// first character.
void ThreadUrlField(std::string_view url, std::string* out, int mode);

// Host names that may become a folder: letters, digits, "." and "-", 1 to 255 bytes.
[[nodiscard]] bool IsSafeHost(std::string_view host);
// Board or key names that may become a file name: letters, digits, "_", "-" and
// ".", never "..", 1 to maxLen bytes.
[[nodiscard]] bool IsSafeName(std::string_view name, size_t maxLen);
inline constexpr size_t kMaxBoardBytes = 35;
inline constexpr size_t kMaxKeyBytes = 23;

// The client's folder under the log folder: its address when srvFamilyMode
// begins with "1", otherwise srvFamilyMode itself.
[[nodiscard]] std::string ClientFolderName(std::string_view clientAddress,
                                           std::string_view srvFamilyMode);
