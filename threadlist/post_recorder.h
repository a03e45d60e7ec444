// The post recorder: the user's confirmed posts go into the thread's post log,
// the name and mail into the board's name/mail file, and read counts are kept.
#pragma once

#include <string_view>

#include "engine/http_message.h"
#include "threadlist/board_context.h"

// Called after the reply went to the browser, under the request lock. Does
// nothing unless enabled is 1.
void RecordPost(BoardContext* context, const StartLine& request, const HeaderList& requestHeaders,
                const Body& requestBody, const Body& replyBody, std::string_view logPath,
                std::string_view clientAddress, std::string_view srvFamilyMode,
                std::string_view host, int enabled, int datRequest);
