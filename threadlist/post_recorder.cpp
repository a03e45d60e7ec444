// Post recorder; see post_recorder.h.
#include "threadlist/post_recorder.h"

void RecordPost(BoardContext* context, const StartLine& request, const HeaderList& requestHeaders,
                const Body& requestBody, const Body& replyBody, std::string_view logPath,
                std::string_view clientAddress, std::string_view srvFamilyMode,
                std::string_view host, int enabled, int datRequest) {
    (void)context;
    (void)request;
    (void)requestHeaders;
    (void)requestBody;
    (void)replyBody;
    (void)logPath;
    (void)clientAddress;
    (void)srvFamilyMode;
    (void)host;
    (void)enabled;
    (void)datRequest;
}
