// The wiring of the features; see wiring.h.
#include "app/wiring.h"

#include <mutex>
#include <string>

#include "archive/redirector_links.h"
#include "archive/thread_page.h"
#include "archive/url_model.h"
#include "base/config.h"
#include "base/folders.h"
#include "local/banner.h"
#include "local/skin_server.h"
#include "proxy/dispatcher.h"
#include "threadlist/board_context.h"
#include "threadlist/post_recorder.h"
#include "threadlist/sjis_text.h"
#include "threadlist/thread_list_page.h"

namespace {

void PrepareBbsRequest(RequestContext *ctx) {
    if (ctx->datMode == 1)
        RewriteReadUrl(&ctx->request->startLine, ctx->firefox, &ctx->rangeText, ctx->sentTarget);
}

void BuildDatPage(RequestContext *ctx) {
    HttpMessage &response = *ctx->response;
    // A chunked or close-ended dat is held whole and decoded, so its
    // length is known now; the thread page needs it to take the reply.
    if (ctx->plan->framing.kind == BodyKind::Chunked ||
        ctx->plan->framing.kind == BodyKind::UntilClose)
        SetBodyLength(&response.headers, response.body.data.size());
    std::lock_guard<std::mutex> lock(gRequestLock);
    std::string clientDir = gConfig.logPath + "/" + ctx->clientFolder;
    std::string traceDir = clientDir + "/tracelog";
    // Without a log folder the page is still built, but no folder is
    // made outside the archive.
    if (!gConfig.logPath.empty()) {
        (void)EnsureFolder(clientDir);
        (void)EnsureFolder(traceDir);
    }
    ThreadPageInput in;
    in.logPath = gConfig.logPath;
    in.traceFolder = traceDir;
    in.clientAddress = ctx->rec->clientAddress;
    in.srvFamilyMode = gConfig.srvFamilyMode;
    in.serverAddress = gConfig.serverAddress;
    in.host = ctx->ownHost;
    in.firefox = ctx->firefox;
    in.rangeText = ctx->rangeText;
    in.urlLog1 = gConfig.urlLog1;
    in.headInsert = ctx->headInsert;
    BuildThreadPage(ctx->request->startLine, in, &response.headers, &response.body);
}

void FilterBbsResponse(RequestContext *ctx) {
    HttpMessage &request = *ctx->request;
    HttpMessage &response = *ctx->response;
    ctx->dat = IsDatRequest(request.startLine) ? 1 : 0;
    if (ctx->dat && ctx->datMode == 1) {
        BuildDatPage(ctx);
    } else if (!gConfig.logPath.empty()) {
        if (request.startLine.word2.find("/subback.html") != std::string::npos) {
            BoardContext context;
            BuildBoardFolder(&context, request.startLine, gConfig.logPath, ctx->rec->clientAddress,
                             gConfig.srvFamilyMode, ctx->ownHost);
            RewriteThreadList(&context, request.startLine, &response.headers, &response.body,
                              gConfig.threadCount, ctx->rec->clientAddress, gConfig.srvFamilyMode,
                              gConfig.serverAddress, ctx->ownHost);
        } else {
            RewriteRedirectorLinks(&response, 1);
        }
    }
}

void AfterBbsRelay(RequestContext *ctx) {
    if (gConfig.logPath.empty())
        return;
    const HttpMessage &request = *ctx->request;
    const HttpMessage &response = *ctx->response;
    size_t posted = response.body.data.find(kPostedText);
    if (ctx->dat || (posted != std::string::npos && posted > 0)) {
        std::lock_guard<std::mutex> lock(gRequestLock);
        BoardContext context;
        BuildBoardFolder(&context, request.startLine, gConfig.logPath, ctx->rec->clientAddress,
                         gConfig.srvFamilyMode, ctx->ownHost);
        RecordPost(&context, request.startLine, request.headers, request.body, response.body,
                   gConfig.logPath, ctx->rec->clientAddress, gConfig.srvFamilyMode, ctx->ownHost, 1,
                   ctx->dat);
    }
}

} // namespace

void WireFeatures() {
    DispatchHooks hooks;
    hooks.isBbsUrl = [](std::string_view url) { return IsBbsUrl(url); };
    hooks.clientFolder = [](const std::string &clientAddress) {
        return ClientFolderName(clientAddress, gConfig.srvFamilyMode);
    };
    hooks.localPages.push_back([](int fd, const HttpMessage &request, const RequestContext &) {
        return ServeProxyPac(fd, request);
    });
    hooks.localPages.push_back([](int fd, const HttpMessage &request, const RequestContext &ctx) {
        return ServeLocalFile(fd, request, ctx.firefox, ctx.clientFolder, ctx.headInsert);
    });
    hooks.banner = [](int fd, const std::string &ownHost) { (void)ServeBanner(fd, ownHost); };
    hooks.prepareBbsRequest = PrepareBbsRequest;
    hooks.filterBbsResponse = FilterBbsResponse;
    hooks.afterBbsRelay = AfterBbsRelay;
    SetDispatchHooks(std::move(hooks));
}
