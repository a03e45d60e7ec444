// Thread-list records; see board_context.h.
#include "threadlist/board_context.h"

void BuildBoardFolder(BoardContext* context, const StartLine& request, std::string_view logPath,
                      std::string_view clientAddress, std::string_view srvFamilyMode,
                      std::string_view host) {
    (void)context;
    (void)request;
    (void)logPath;
    (void)clientAddress;
    (void)srvFamilyMode;
    (void)host;
}
