// The thread page service: turns the dat reply of a thread into the proxy's own
// thread page, stores the thread in the archive and records the visit.
#pragma once

#include <string_view>

#include "engine/http_message.h"

struct ThreadPageInput {
    std::string_view logPath;
    std::string_view traceFolder;  // client folder + "/tracelog"
    std::string_view clientAddress;
    std::string_view srvFamilyMode;
    std::string_view serverAddress;
    std::string_view host;  // the BBS host of the request
    int firefox = 0;
    std::string_view rangeText;
    std::string_view urlLog1;
    std::string_view headInsert;
};

// `request` holds the absolute dat URL. Replaces *replyBody with the page (and
// sets replyBody->newReadCount) and fixes "Content-Length" and "Content-Type"
// in *replyHeaders. Called under the request lock.
void BuildThreadPage(const StartLine& request, const ThreadPageInput& in,
                     HeaderList* replyHeaders, Body* replyBody);
