// Thread page service; see thread_page.h.
#include "archive/thread_page.h"

void BuildThreadPage(const StartLine& request, const ThreadPageInput& in,
                     HeaderList* replyHeaders, Body* replyBody) {
    (void)request;
    (void)in;
    (void)replyHeaders;
    (void)replyBody;
}
