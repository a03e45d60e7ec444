// The wiring of the features; see wiring.h.
#include "app/wiring.h"

#include <mutex>
#include <string>

#include "archive/reading_marks.h"
#include "archive/redirector_links.h"
#include "archive/thread_page.h"
#include "archive/url_model.h"
#include "base/config.h"
#include "base/folders.h"
#include "local/banner.h"
#include "local/ng_page.h"
#include "local/skin_server.h"
#include "proxy/pipeline.h"
#include "threadlist/board_context.h"
#include "threadlist/post_recorder.h"
#include "threadlist/sjis_text.h"
#include "threadlist/styled_list.h"
#include "threadlist/thread_list_page.h"

namespace {

// The read URL of a thread becomes its dat URL while the dat mode is on.
void PrepareBbsRequest(RequestContext &ctx) {
    if (ctx.datMode == 1)
        RewriteReadUrl(&ctx.request.startLine, ctx.firefox, &ctx.rangeText, ctx.sentTarget);
    ctx.dat = IsDatRequest(ctx.request.startLine) ? 1 : 0;
}

// A dat reply becomes the thread page; the dat is stored and the visit traced.
Handled ThreadPageFilter(RequestContext &ctx) {
    if (!ctx.dat || ctx.datMode != 1)
        return Handled::Declined;
    const Config &config = ctx.config;
    HttpMessage &response = ctx.response;
    // A chunked or close-ended dat is held whole and decoded, so its length
    // is known now; the thread page needs it to take the reply.
    if (ctx.plan.framing.kind == BodyKind::Chunked || ctx.plan.framing.kind == BodyKind::UntilClose)
        SetBodyLength(&response.headers, response.body.data.size());
    std::lock_guard<std::mutex> lock(gRequestLock);
    std::string clientDir = config.logPath + "/" + ctx.clientFolder;
    std::string traceDir = clientDir + "/tracelog";
    // Without a log folder the page is still built, but no folder is made
    // outside the archive.
    if (!config.logPath.empty()) {
        (void)EnsureFolder(clientDir);
        (void)EnsureFolder(traceDir);
    }
    ThreadPageInput in;
    in.logPath = config.logPath;
    in.traceFolder = traceDir;
    in.clientAddress = ctx.rec->clientAddress;
    in.srvFamilyMode = config.srvFamilyMode;
    in.serverAddress = config.serverAddress;
    in.host = ctx.target.host;
    in.firefox = ctx.firefox;
    in.rangeText = ctx.rangeText;
    in.urlLog1 = config.urlLog1;
    in.headInsert = ctx.headInsert;
    const ReadingSettings reading = ReadingSettingsOf(config);
    in.reading = &reading;
    BuildThreadPage(ctx.request.startLine, in, &response.headers, &response.body);
    return Handled::Done;
}

// A board's subback.html becomes the thread list with the local history.
Handled ThreadListFilter(RequestContext &ctx) {
    const Config &config = ctx.config;
    const StartLine &start = ctx.request.startLine;
    if (config.logPath.empty() || start.word2.find("/subback.html") == std::string::npos)
        return Handled::Declined;
    BoardContext context;
    BuildBoardFolder(&context, start, config.logPath, ctx.rec->clientAddress, config.srvFamilyMode,
                     ctx.target.host);
    RewriteThreadList(&context, start, &ctx.response.headers, &ctx.response.body,
                      config.threadCount, ctx.rec->clientAddress, config.srvFamilyMode,
                      config.serverAddress, ctx.target.host);
    if (ReadingSettingsOf(config).styledPages)
        StyleThreadListReply(&ctx.response.headers, &ctx.response.body, config.serverAddress);
    return Handled::Done;
}

// Any other BBS page: links through the redirector become direct.
Handled RedirectorFilter(RequestContext &ctx) {
    if (ctx.config.logPath.empty())
        return Handled::Declined;
    RewriteRedirectorLinks(&ctx.response, 1);
    return Handled::Done;
}

// After a dat or a confirmed post: the post log, the name/mail file and the
// read count.
void RecordPostStep(RequestContext &ctx) {
    const Config &config = ctx.config;
    if (config.logPath.empty())
        return;
    const HttpMessage &request = ctx.request;
    const HttpMessage &response = ctx.response;
    size_t posted = response.body.data.find(kPostedText);
    if (!ctx.dat && (posted == std::string::npos || posted == 0))
        return;
    std::lock_guard<std::mutex> lock(gRequestLock);
    BoardContext context;
    BuildBoardFolder(&context, request.startLine, config.logPath, ctx.rec->clientAddress,
                     config.srvFamilyMode, ctx.target.host);
    RecordPost(&context, request.startLine, request.headers, request.body, response.body,
               config.logPath, ctx.rec->clientAddress, config.srvFamilyMode, ctx.target.host, 1,
               ctx.dat);
}

Handled AnsweredIf(int handlerResult) {
    return handlerResult == -1 ? Handled::Done : Handled::Declined;
}

} // namespace

void WireFeatures() {
    SetBbsUrlTest([](std::string_view url) { return IsBbsUrl(url); });
    SetClientFolderRule([](const RequestContext &ctx) {
        return ClientFolderName(ctx.rec->clientAddress, ctx.config.srvFamilyMode);
    });
    AddLocalHandler([](RequestContext &ctx) {
        return AnsweredIf(ServeProxyPac(ctx.rec->clientSocket, ctx.request));
    });
    AddLocalHandler([](RequestContext &ctx) {
        return AnsweredIf(ServeNgPage(ctx.rec->clientSocket, ctx.request,
                                      ctx.config.serverAddress, ReadingSettingsOf(ctx.config).home));
    });
    AddLocalHandler([](RequestContext &ctx) {
        return AnsweredIf(ServeLocalFile(ctx.rec->clientSocket, ctx.request, ctx.firefox,
                                         ctx.clientFolder, ctx.headInsert));
    });
    // The banner answers what the other local handlers left.
    SetLastLocalHandler([](RequestContext &ctx) {
        (void)ServeBanner(ctx.rec->clientSocket, ctx.target.host);
        return Handled::Done;
    });
    AddBbsRequestStep(PrepareBbsRequest);
    AddResponseFilter(ThreadPageFilter);
    AddResponseFilter(ThreadListFilter);
    AddResponseFilter(RedirectorFilter);
    AddAfterRelayStep(RecordPostStep);
}
