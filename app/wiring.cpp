// The wiring of the features; see wiring.h.
#include "app/wiring.h"

#include <ctime>
#include <mutex>
#include <string>

#include "app/tls_wiring.h"
#include "archive/dat_range.h"
#include "archive/reading_marks.h"
#include "archive/redirector_links.h"
#include "archive/thread_page.h"
#include "archive/url_model.h"
#include "base/config.h"
#include "base/folders.h"
#include "base/text_file.h"
#include "local/banner.h"
#include "local/ng_page.h"
#include "local/origin_skin.h"
#include "local/skin_server.h"
#include "proxy/pipeline.h"
#include "proxy/relay.h"
#include "proxy/socket_io.h"
#include "search/search_indexer.h"
#include "search/search_page.h"
#include "threadlist/board_context.h"
#include "threadlist/post_recorder.h"
#include "threadlist/sjis_text.h"
#include "threadlist/styled_list.h"
#include "threadlist/thread_list_page.h"

namespace {

// The read URL of a thread becomes its dat URL while the dat mode is on.
void PrepareBbsRequest(RequestContext& ctx) {
    if (ctx.datMode == 1)
        RewriteReadUrl(&ctx.request.startLine, ctx.Firefox(), &ctx.rangeText, ctx.sentTarget);
    ctx.dat = IsDatRequest(ctx.request.startLine) ? 1 : 0;
    // The dat is fetched whole on every visit: a browser's condition on the
    // page it cached would get a 304 with no dat to build the page from.
    if (ctx.dat == 1 && ctx.datMode == 1) {
        for (const char* name : {"If-Modified-Since", "If-None-Match", "If-Range", "Range"})
            SetHeader(&ctx.request.headers, HeaderMode::Remove, name, "");
    }
}

// dat_range=1: a thread the archive holds is asked only for what follows the
// stored copy (archive/dat_range.h).
void PrepareDatRange(RequestContext& ctx) {
    const Config& config = ctx.config;
    HttpMessage& request = ctx.request;
    if (LeadingDecimal(config.datRange) != 1 || !ctx.dat || ctx.datMode != 1 ||
        config.logPath.empty() || request.startLine.word1 != "GET" ||
        HeaderValue(request.headers, "range") != nullptr ||
        HeaderValue(request.headers, "if-range") != nullptr)
        return;
    std::string board, key;
    ThreadUrlField(request.startLine.word2, &board, 0);
    ThreadUrlField(request.startLine.word2, &key, 1);
    ThreadPaths paths;
    if (MakeThreadPaths(config.logPath, ctx.clientFolder, ctx.target.host, board, key, &paths) ==
        -1)
        return;
    std::string stored;
    if (ReadTextFile(paths.stored, &stored) == -1)
        return;
    const long long from = DatRangeStart(stored);
    if (from < 0)
        return;
    // No If-Range: a dat that grew has a new validator, and If-Range would
    // turn every revisit with new res into a whole fetch. The repeated last
    // line checks that the stored bytes are still the server's.
    AddHeader(&request.headers, "Range", "bytes=" + std::to_string(from) + "-");
    ctx.datRangeFrom = from;
    ctx.datRangeStored = std::move(stored);
}

// The same request without its range, on a connection of its own, to where
// the pipeline sent it. Returns 0 with *response, or -1.
int FetchWholeDat(const RequestContext& ctx, HttpMessage* response) {
    HttpMessage request;
    request.startLine = ctx.request.startLine;
    request.headers = ctx.request.headers;
    SetHeader(&request.headers, HeaderMode::Remove, "Range", "");
    return FetchOnce(ctx.upstreamHost, ctx.upstreamPort, request, ctx.wireTarget, response);
}

// Turns the answer to a ranged request into the answer of a whole fetch: the
// stored bytes and the new ones joined, as a 200 of the whole length. 206
// that fits: joined; 304: the stored bytes; 200: the whole dat already; a
// part that does not fit (the dat was changed before its end) or 416 (it is
// shorter now; since the range starts inside the stored bytes, 416 cannot
// mean "nothing new"): the whole dat is fetched once more and replaces the
// store as usual; any other answer (an error, a redirect to the past-log
// warehouse) stays as the server gave it, as a whole fetch would have had it.
void FinishDatRange(RequestContext& ctx) {
    HttpMessage& response = ctx.response;
    const std::string& code = response.startLine.word2;
    if (code != "206" && code != "304" && code != "416")
        return;
    std::string whole;
    bool joined = false;
    if (code == "206") {
        const std::string* range = HeaderValue(response.headers, "content-range");
        long long first = -1, total = -1;
        joined = range != nullptr && ParseContentRange(*range, &first, &total) == 0 &&
                 first == ctx.datRangeFrom &&
                 JoinDatRange(ctx.datRangeStored, ctx.datRangeFrom, response.body.data, total,
                              &whole) == 0;
    } else if (code == "304") {
        whole = ctx.datRangeStored;
        joined = true;
    }
    if (!joined) {
        HttpMessage again;
        if (FetchWholeDat(ctx, &again) == 0) {
            response = std::move(again);
            SetBodyLength(&response.headers, response.body.data.size());
            return;
        }
        // No whole dat to be had: the page shows the thread as stored.
        whole = ctx.datRangeStored;
    }
    response.startLine.word2 = "200";
    response.startLine.rest = "OK";
    SetHeader(&response.headers, HeaderMode::Remove, "Content-Range", "");
    response.body.data = std::move(whole);
    SetBodyLength(&response.headers, response.body.data.size());
}

// A dat reply becomes the thread page; the dat is stored and the visit traced.
Handled ThreadPageFilter(RequestContext& ctx) {
    if (!ctx.dat || ctx.datMode != 1)
        return Handled::Declined;
    if (ctx.datRangeFrom >= 0)
        FinishDatRange(ctx);
    const Config& config = ctx.config;
    HttpMessage& response = ctx.response;
    ThreadPageInput in;
    // Over https the skin comes from the page's own origin.
    const bool https = ctx.target.scheme == "https";
    const std::string head =
        https ? OriginHeadInsert(ctx.headInsert, config.serverAddress) : std::string();
    in.https = https;
    // A thread the server no longer has (or has moved) builds no page of
    // res: the browser gets the server's status, and nothing is stored.
    if (response.startLine.word2 != "200") {
        in.logPath = config.logPath;
        in.clientAddress = ctx.rec->clientAddress;
        in.srvFamilyMode = config.srvFamilyMode;
        in.serverAddress = config.serverAddress;
        in.host = ctx.target.host;
        in.headInsert = https ? std::string_view(head) : std::string_view(ctx.headInsert);
        (void)BuildMissingThreadReply(ctx.request.startLine, in, response.startLine,
                                      &response.headers, &response.body);
        return Handled::Done;
    }
    // A chunked or close-ended dat is held whole and decoded, so its length
    // is known now; the thread page needs it to take the reply.
    if (ctx.plan.framing.kind == BodyKind::Chunked || ctx.plan.framing.kind == BodyKind::UntilClose)
        SetBodyLength(&response.headers, response.body.data.size());
    std::string clientDir = config.logPath + "/" + ctx.clientFolder;
    std::string traceDir = clientDir + "/tracelog";
    // Without a log folder the page is still built, but no folder is made
    // outside the archive.
    if (!config.logPath.empty()) {
        (void)EnsureFolder(clientDir);
        (void)EnsureFolder(traceDir);
    }
    in.logPath = config.logPath;
    in.traceFolder = traceDir;
    in.clientAddress = ctx.rec->clientAddress;
    in.srvFamilyMode = config.srvFamilyMode;
    in.serverAddress = config.serverAddress;
    in.host = ctx.target.host;
    in.firefox = ctx.Firefox();
    in.rangeText = ctx.rangeText;
    in.urlLog1 = config.urlLog1;
    const ReadingSettings reading = ReadingSettingsOf(config);
    in.reading = &reading;
    in.utf8Boards = config.utf8Boards;
    in.plainAnchors = config.plainAnchors == "1" ? 1 : 0;
    in.headInsert = https ? std::string_view(head) : std::string_view(ctx.headInsert);
    // The page is rendered outside the request lock; only its archive writes
    // and the trace take it.
    in.archiveLock = &gRequestLock;
    ThreadPageResult result;
    BuildThreadPage(ctx.request.startLine, in, &response.headers, &response.body, &result);
    ctx.newReadCount = result.newReadCount;
    return Handled::Done;
}

// A board's subback.html becomes the thread list with the local history.
Handled ThreadListFilter(RequestContext& ctx) {
    const Config& config = ctx.config;
    const StartLine& start = ctx.request.startLine;
    if (config.logPath.empty() || start.word2.find("/subback.html") == std::string::npos)
        return Handled::Declined;
    BoardContext context;
    BuildBoardFolder(&context, start, config.logPath, ctx.rec->clientAddress, config.srvFamilyMode,
                     ctx.target.host);
    const bool https = ctx.target.scheme == "https";
    const bool styled = ReadingSettingsOf(config).styledPages;
    // A list that nothing below rewrites goes out as the kept page itself.
    RewriteThreadList(&context, start, &ctx.response.headers, &ctx.response.body,
                      config.threadCount, ctx.rec->clientAddress, config.srvFamilyMode,
                      config.serverAddress, ctx.target.host, https, !styled && !https);
    if (styled)
        StyleThreadListReply(&ctx.response.headers, &ctx.response.body, config.serverAddress);
    // Over https the list's style sheet comes from the page's own origin.
    if (https)
        ctx.response.body.data = OriginHeadInsert(ctx.response.body.data, config.serverAddress);
    return Handled::Done;
}

// Any other BBS page: links through the redirector become direct.
Handled RedirectorFilter(RequestContext& ctx) {
    if (ctx.config.logPath.empty())
        return Handled::Declined;
    RewriteRedirectorLinks(&ctx.response, 1);
    return Handled::Done;
}

// After a dat or a confirmed post: the post log, the name/mail file and the
// read count.
void RecordPostStep(RequestContext& ctx) {
    const Config& config = ctx.config;
    if (config.logPath.empty())
        return;
    const HttpMessage& request = ctx.request;
    const HttpMessage& response = ctx.response;
    // Besides a dat only a POST that the server confirmed is recorded (as
    // RecordPost decides): other answers, thread lists and pages of hundreds
    // of KB, are not searched for the confirmation.
    if (!ctx.dat) {
        if (request.startLine.word1.find("POST") == std::string::npos)
            return;
        size_t posted = FindPostedText(BodyBytes(response.body));
        if (posted == std::string::npos || posted == 0)
            return;
    }
    // A dat the server did not send leaves the read count as it was.
    if (ctx.dat && response.startLine.word2 != "200")
        return;
    // A GET whose thread did not grow writes nothing here (only the folders,
    // which EnsureFolder makes under a lock of its own): a revisit of a
    // thread page does not queue on the request lock a second time.
    const bool writes =
        ctx.newReadCount > 0 || request.startLine.word1.find("POST") != std::string::npos;
    std::unique_lock<std::mutex> lock(gRequestLock, std::defer_lock);
    if (writes)
        lock.lock();
    BoardContext context;
    BuildBoardFolder(&context, request.startLine, config.logPath, ctx.rec->clientAddress,
                     config.srvFamilyMode, ctx.target.host);
    RecordPost(&context, request.startLine, request.headers, request.body, response.body,
               config.logPath, ctx.rec->clientAddress, config.srvFamilyMode, ctx.target.host, 1,
               ctx.dat, ctx.newReadCount);
}

bool SearchOn(const Config& config) {
    return !config.logPath.empty() && !config.searchIndex.empty() && config.searchIndex[0] == '1';
}

// "/search": the search page over the index. In family mode with a folder
// per client, a client searches only its own folder.
Handled SearchPageHandler(RequestContext& ctx) {
    if (!SearchOn(ctx.config))
        return Handled::Declined;
    SearchQuery query;
    if (!ParseSearchTarget(ctx.request.startLine.word2, &query))
        return Handled::Declined;
    const std::string& family = ctx.config.srvFamilyMode;
    if (!family.empty() && family[0] == '1')
        query.client = ctx.clientFolder;
    SearchResults results;
    const bool asked = HasSearch(query);
    if (asked) {
        SearchArchive(TheSearchIndexer().IndexFile(), query, &results);
        // While it is being rebuilt the index is not ready, not broken.
        if (results.status == -1 && TheSearchIndexer().Rebuilding())
            results.status = 1;
        else if (results.status == -1)
            TheSearchIndexer().RequestRebuild("failed a search");
    }
    const std::string page = BuildSearchPage(query, asked ? &results : nullptr);
    (void)ClientStream(ctx.rec).WriteAll(SearchAnswer(page, ctx.config.serverAddress));
    return Handled::Done;
}

// After a thread page: the stored thread goes to the index's queue (the
// background writer reads the file; the request only enqueues).
void IndexStoredThreadStep(RequestContext& ctx) {
    if (!ctx.dat || ctx.datMode != 1 || !SearchOn(ctx.config))
        return;
    std::string board, key;
    ThreadUrlField(ctx.request.startLine.word2, &board, 0);
    ThreadUrlField(ctx.request.startLine.word2, &key, 1);
    ThreadPaths paths;
    if (!IsSafeHost(ctx.target.host) || !IsBbsHost(ctx.target.host) ||
        !IsSafeName(board, kMaxBoardBytes) || !IsSafeName(key, kMaxKeyBytes) ||
        MakeThreadPaths(ctx.config.logPath, ctx.clientFolder, ctx.target.host, board, key,
                        &paths) == -1)
        return;
    (void)TheSearchIndexer().Enqueue(
        IndexJob{ThreadRef{ctx.clientFolder, ctx.target.host, board, key}, paths.stored,
                 (long long)std::time(nullptr)});
}

Handled AnsweredIf(int handlerResult) {
    return handlerResult == -1 ? Handled::Done : Handled::Declined;
}

}  // namespace

void WireFeatures() {
    SetBbsUrlTest([](std::string_view url) { return IsBbsUrl(url); });
    SetClientFolderRule([](const RequestContext& ctx) {
        return ClientFolderName(ctx.rec->clientAddress, ctx.config.srvFamilyMode);
    });
    AddLocalHandler(
        [](RequestContext& ctx) { return ServeProxyPac(ClientStream(ctx.rec), ctx.request); });
    AddLocalHandler([](RequestContext& ctx) {
        return AnsweredIf(ServeNgPage(ClientStream(ctx.rec), ctx.request, ctx.config.serverAddress,
                                      ReadingSettingsOf(ctx.config).home));
    });
    AddLocalHandler([](RequestContext& ctx) {
        // A browser set to use the proxy by hand names the skin files and the
        // log browser by their absolute URL; they are known by their path.
        // (The auto-config file, asked before, answers only its path.)
        RewriteTarget(&ctx.request.startLine.word2);
        return ServeLocalFile(ClientStream(ctx.rec), ctx.request, ctx.Firefox(), ctx.clientFolder,
                              ctx.headInsert);
    });
    AddLocalHandler(SearchPageHandler);
    // The BBS over https: the CA pages, interception, the TLS link.
    WireTls(gConfig.homeDir.empty() ? std::string(".") : gConfig.homeDir);
    // The banner answers what the other local handlers left.
    SetLastLocalHandler([](RequestContext& ctx) {
        (void)ServeBanner(ClientStream(ctx.rec), ctx.target.host, TlsInterceptOn());
        return Handled::Done;
    });
    AddBbsRequestStep(PrepareBbsRequest);
    AddBbsRequestStep(PrepareDatRange);
    AddResponseFilter(ThreadPageFilter);
    AddResponseFilter(ThreadListFilter);
    AddResponseFilter(RedirectorFilter);
    AddAfterRelayStep(RecordPostStep);
    AddAfterRelayStep(IndexStoredThreadStep);
    if (SearchOn(gConfig))
        TheSearchIndexer().Start(gConfig.logPath);
}
