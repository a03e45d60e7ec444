// Thread-list records: one entry per thread line of a board's list, and the
// per-request board context with the board's folder in the archive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/http_message.h"

struct ThreadListEntry {
    std::string href;
    std::string linkHtml;
    std::string key;
    int number = 0;
    std::string threadTitle;
    std::string resCount;
    std::string rawLine;
    int hasNew = 0;
    std::string datLink;
    int readCount = 0;
    std::string postLogLink;
    std::string postCount;
};

struct BoardContext {
    std::string boardFolder;
    std::vector<ThreadListEntry> threadEntries;
};

// Fills context->boardFolder for the request path request.word2 (beginning
// with "/"). Leaves it empty when host or board fail the name checks.
void BuildBoardFolder(BoardContext* context, const StartLine& request, std::string_view logPath,
                      std::string_view clientAddress, std::string_view srvFamilyMode,
                      std::string_view host);
