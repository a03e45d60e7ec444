// Files the proxy serves itself: skin images, style sheets and scripts under
// "/skin/", and the log browser under "/wlog/".
#pragma once

#include <string_view>

#include "engine/http_message.h"

// Returns 1 not mine, -1 handled (the connection ends, answered or not).
[[nodiscard]] int ServeLocalFile(int clientFd, const HttpMessage& request, int firefox,
                                 std::string_view clientFolder, std::string_view headInsert);
