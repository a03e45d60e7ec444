// Thread list page; see thread_list_page.h.
#include "threadlist/thread_list_page.h"

void RewriteThreadList(BoardContext* context, const StartLine& request, HeaderList* headers,
                       Body* body, std::string_view threadCount, std::string_view clientAddress,
                       std::string_view srvFamilyMode, std::string_view serverAddress,
                       std::string_view host) {
    (void)context;
    (void)request;
    (void)headers;
    (void)body;
    (void)threadCount;
    (void)clientAddress;
    (void)srvFamilyMode;
    (void)serverAddress;
    (void)host;
}
