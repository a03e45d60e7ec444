// Thread list page; see thread_list_page.h.
#include "threadlist/thread_list_page.h"

#include <algorithm>

#include "archive/text_charset.h"
#include "archive/url_model.h"
#include "base/config.h"
#include "base/fresh_page.h"
#include "threadlist/board_history.h"
#include "threadlist/sjis_text.h"
#include "threadlist/utf8_text.h"

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kMaxListPathBytes = 2048;
constexpr long kDefaultLimit = 1000;
constexpr std::string_view kBaseTag = "<base href=\"";
// About the bytes of one row of the sorted view with its links.
constexpr size_t kRowBytes = 400;

// Sort key of an entry for one column; column 2 (the title) has none.
long long SortKey(const ThreadListEntry& e, int column) {
    switch (column) {
    case 0:
        return e.number;
    case 1:
        return e.hasNew;
    case 3:
        return LeadingDecimal(e.resCount);
    case 4:
        return e.readCount;
    case 5:
        return LeadingDecimal(e.postCount);
    default:
        return 0;
    }
}

// The fixed texts of the page, in the list's character set.
struct ListTexts {
    std::string_view titleLabel, topHead, topTail, switchView, history, upMark, downMark;
    std::string_view newLabel, totalLabel, readLabel, ownLabel, oldLogTail;
};
constexpr ListTexts kSjisTexts = {
    kTlTitleLabel, kTlTopHead,  kTlTopTail,    kTlSwitchView, kTlHistory,  kTlUpMark,
    kTlDownMark,   kTlNewLabel, kTlTotalLabel, kTlReadLabel,  kTlOwnLabel, kTlOldLogTail,
};
// A board that serves UTF-8 gets a UTF-8 list, as its thread pages are.
constexpr ListTexts kUtf8Texts = {
    kTlU8TitleLabel, kTlU8TopHead,   kTlU8TopTail,  kTlU8SwitchView,
    kTlU8History,    kTlU8UpMark,    kTlU8DownMark, kTlU8NewLabel,
    kTlU8TotalLabel, kTlU8ReadLabel, kTlU8OwnLabel, kTlU8OldLogTail,
};

// The header label of a column and its ending after the sort link.
std::string_view ColumnLabel(int column, const ListTexts& texts) {
    switch (column) {
    case 0:
        return "no";
    case 1:
        return texts.newLabel;
    case 3:
        return texts.totalLabel;
    case 4:
        return texts.readLabel;
    default:
        return texts.ownLabel;
    }
}

// One sortable header cell: the link carries the whole state, with this
// column made active and, when it already was, its direction turned.
void AppendColumnCell(std::string* page, std::string_view pageUrl, std::string_view queryName,
                      std::string_view state, int column, const ListTexts& texts) {
    std::string dirs(state.substr(1, 6));
    int active = state[0] - '0';
    char current = state[size_t(column) + 1];
    if (column == active)
        dirs[size_t(column)] = current == 'u' ? 'd' : 'u';
    page->append("<td><a href=\"").append(pageUrl).append("?").append(queryName).append("=");
    page->push_back(char('0' + column));
    page->append(dirs);
    page->append("\">").append(ColumnLabel(column, texts));
    page->append(current == 'u' ? texts.upMark : texts.downMark);
    page->append("</a></td>");
}

// Marks every live header named `name` (case ignored) as removed and appends
// one with `value`; a reply without such a header gets none. Every match
// goes, so a duplicated length never survives in front of the new one.
void ReplaceHeaderIfPresent(HeaderList* headers, std::string_view name, std::string_view value) {
    bool present = false;
    for (HeaderEntry& h : headers->entries) {
        if (h.live && EqualsNoCase(h.name, name)) {
            h.live = 0;
            present = true;
        }
    }
    if (present)
        AddHeader(headers, name, value);
}

// The reply becomes the list page (`page`, or body->data when it is null),
// with its length and type. A shared page goes as it is, without a copy.
void SetListPage(BoardContext* context, HeaderList* headers, Body* body,
                 std::shared_ptr<const std::string> page, bool sharePage, int utf8) {
    if (page && sharePage) {
        body->data.clear();
        body->shared = std::move(page);
    } else if (page) {
        body->data.assign(*page);
    }
    const std::string length = std::to_string(BodyBytes(*body).size());
    // The history columns change with every visit of a thread.
    MakeFreshPage(headers);
    ReplaceHeaderIfPresent(headers, "Content-Length", length);
    if (utf8 == 1) {
        // Said in the reply as well: a browser takes the header's charset first.
        ReplaceHeaderIfPresent(headers, "Content-Type", "text/html; charset=UTF-8");
        if (FindHeader(*headers, "Content-Type") == -1)
            AddHeader(headers, "Content-Type", "text/html; charset=UTF-8");
    } else {
        ReplaceHeaderIfPresent(headers, "Content-Type", "text/html");
    }
    context->threadEntries.clear();
}

// The kept page as a string of its own, sharing the kept record's life.
std::shared_ptr<const std::string> PageOf(const std::shared_ptr<const KeptListPage>& kept) {
    return std::shared_ptr<const std::string>(kept, &kept->page);
}

}  // namespace

std::string CorrectSortState(std::string_view state) {
    std::string out(kSortStateChars, '\0');
    for (size_t i = 0; i < kSortStateChars; i++)
        out[i] = i < state.size() ? state[i] : '\0';
    if (out[0] < '0' || out[0] > '5')
        out[0] = '0';
    for (size_t i = 1; i < kSortStateChars; i++) {
        char c = out[i];
        if (c != 'u' && c != 'd' && c != '0')
            out[i] = i == 1 ? 'u' : '0';
    }
    return out;
}

void SortThreadList(BoardContext* context, int column, std::string_view sortState) {
    if (column < 0 || column > 5 || column == 2 || sortState.size() < kSortStateChars)
        return;
    char direction = sortState[size_t(column) + 1];
    if (direction != 'u' && direction != 'd')
        return;
    std::vector<ThreadListEntry>& v = context->threadEntries;
    // The keys are sorted with the entries' places, and each entry is then
    // moved once: an entry is a dozen strings, too heavy to move at every
    // step of the sort, and the keys are taken once instead of per compare.
    std::vector<std::pair<long long, size_t>> order(v.size());
    for (size_t i = 0; i < v.size(); i++)
        order[i] = {SortKey(v[i], column), i};
    if (direction == 'u') {
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
    } else {
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<ThreadListEntry> sorted;
    sorted.reserve(v.size());
    for (const auto& [key, place] : order)
        sorted.push_back(std::move(v[place]));
    v = std::move(sorted);
}

void RewriteThreadList(BoardContext* context, const StartLine& request, HeaderList* headers,
                       Body* body, std::string_view threadCount, std::string_view clientAddress,
                       std::string_view srvFamilyMode, std::string_view serverAddress,
                       std::string_view host, bool https, bool sharePage) {
    context->threadEntries.clear();
    const std::string_view path = request.word2;
    if (path.find("/subback.html") == npos || path.size() > kMaxListPathBytes)
        return;
    const std::string_view boardName = BoardNameOfPath(path);
    // Without a board name the links into the board and its log folder would
    // point nowhere: the board's own page is the better answer.
    if (boardName.empty())
        return;

    bool sortedView = false;
    bool hasQuery = false;
    std::string state;
    std::string pageUrl = https ? "https://" : "http://";
    pageUrl.append(host);
    size_t v = path.find("?sort=");
    if (v != npos) {
        sortedView = true;
    } else {
        v = path.find("?cham=");
    }
    if (v != npos) {
        hasQuery = true;
        pageUrl.append(path.substr(0, v));
        state = CorrectSortState(path.substr(path.size() - kSortStateChars));
    } else {
        pageUrl.append(path);
    }
    const int mode = sortedView ? 0 : 1;
    // One directory read of the board (or none, when nothing changed since the
    // last list) instead of looking for three files per row.
    if (sortedView && !context->boardFolder.empty())
        context->history = LoadBoardHistory(context->boardFolder);
    // Nothing changed in the board's folder and the board sent the same page:
    // the page is the one built last time.
    // What the reply's headers and the host say of the character set; the
    // page's own bytes are looked at only when the list is built, since a
    // kept page was built from the same bytes.
    const int headerUtf8 = DatIsUtf8(*headers, host, gConfig.utf8Boards, {});
    std::string listKey;
    if (context->history) {
        for (std::string_view part :
             {path, threadCount, clientAddress, srvFamilyMode, serverAddress, host,
              std::string_view(https ? "s" : ""), std::string_view(headerUtf8 == 1 ? "u" : "")})
            listKey.append(part).push_back('\0');
        if (auto kept = FindKeptPage(*context->history, listKey, body->data)) {
            SetListPage(context, headers, body, PageOf(kept), sharePage, kept->utf8);
            return;
        }
    }
    const int utf8 =
        headerUtf8 == 1 ? 1 : DatIsUtf8(*headers, host, gConfig.utf8Boards, body->data);

    const std::string clientFolder = ClientFolderName(clientAddress, srvFamilyMode);
    std::string boardLogUrl = "http://";
    const std::string logPort = std::to_string(gConfig.listenPort);
    boardLogUrl.append(serverAddress).append(":").append(logPort).append("/wlog/");
    boardLogUrl.append(clientFolder).append("/").append(host).append("/").append(boardName);
    boardLogUrl.append("/");
    std::string traceLogUrl = "http://";
    traceLogUrl.append(serverAddress).append(":").append(logPort).append("/wlog/");
    traceLogUrl.append(clientFolder).append("/tracelog/tracelog_main.log");

    long long limit = LeadingDecimal(threadCount);
    if (limit <= 0 || limit > kDefaultLimit)
        limit = kDefaultLimit;

    const std::string_view page = body->data;
    std::string headText;
    std::string baseHref;
    size_t baseTagAt = npos;   // offset of "<base href=\"" in headText
    bool baseSettled = false;  // its closing quote was found
    std::string rows;
    int sawThreadLine = 0;
    ThreadListEntry entry;
    long start = 0;
    for (long counter = 1;; counter++) {
        long lineFeed = ReadThreadListLine(*context, page, &entry, start, boardLogUrl, mode,
                                           sawThreadLine, boardName, baseHref);
        if (lineFeed < 1)
            break;
        if (!entry.href.empty()) {
            sawThreadLine = 1;
            if (sortedView)
                context->threadEntries.push_back(std::move(entry));
            else
                rows.append(entry.linkHtml);
        } else if (sawThreadLine == 0) {
            size_t before = headText.size();
            headText.append(entry.rawLine);
            // The base element may arrive on any head line; once its value is
            // closed it no longer changes, so only the new text is searched.
            if (baseTagAt == npos) {
                size_t from = before >= kBaseTag.size() ? before - kBaseTag.size() + 1 : 0;
                baseTagAt = headText.find(kBaseTag, from);
            }
            if (baseTagAt != npos && !baseSettled) {
                size_t from = std::max(baseTagAt + kBaseTag.size() + 1, before);
                size_t quote = headText.find('"', from);
                if (quote != npos) {
                    baseHref = headText.substr(baseTagAt + kBaseTag.size(),
                                               quote - (baseTagAt + kBaseTag.size()));
                    baseSettled = true;
                }
            }
        }
        start = lineFeed + 1;
        if (sortedView && counter > limit)
            break;
    }

    std::string out = "<html><head>";
    size_t titleAt = headText.find("<title>");
    size_t titleEnd = titleAt == npos ? npos : headText.find("</title>", titleAt);
    if (titleEnd != npos) {
        out.append(headText, titleAt, titleEnd + 8 - titleAt);
        out.append("</head>");
    }
    const ListTexts& texts = utf8 == 1 ? kUtf8Texts : kSjisTexts;
    out.append(utf8 == 1
                   ? "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
                   : "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">");
    out.append("<body><STYLE TYPE=\"text/css\">td.title {font-size:10pt}</STYLE>\n");
    out.append("<table cellspacing=\"0\"><tr>\n");

    if (!hasQuery) {
        out.append("<td>").append(texts.titleLabel).append("<a href=\"").append(pageUrl);
        out.append("?sort=0du0000\">").append(texts.topHead).append(std::to_string(limit));
        out.append(texts.topTail).append("</td>");
    } else {
        const std::string_view queryName = sortedView ? "sort" : "cham";
        AppendColumnCell(&out, pageUrl, queryName, state, 0, texts);
        AppendColumnCell(&out, pageUrl, queryName, state, 1, texts);
        out.append("<td>").append(texts.titleLabel).append("<a href=\"").append(pageUrl);
        out.append("\">").append(texts.switchView).append(" ").append("<a href=\"");
        out.append(traceLogUrl).append("\" target=_taracemain>").append(texts.history);
        out.append("</td>");
        for (int column = 3; column <= 5; column++)
            AppendColumnCell(&out, pageUrl, queryName, state, column, texts);
    }

    std::string tail = "<a href=\"../../../";
    tail.append(boardName).append(texts.oldLogTail);

    if (sortedView) {
        SortThreadList(context, state[0] - '0', state);
        // The rows are written straight after the base element, into the
        // page itself, with room for all of them made once.
        out.append("<base href=\"").append(baseHref).append("\" target=\"body\">");
        rows.swap(out);
        rows.reserve(rows.size() + tail.size() + 64 + context->threadEntries.size() * kRowBytes);
        for (ThreadListEntry& e : context->threadEntries) {
            rows.append("<tr bgcolor=#ffffff><td class=\"num\">");
            rows.append(std::to_string(e.number)).append("</td><td>");
            rows.append(e.hasNew == 1 ? "v" : " ");
            rows.append("</td><td class=\"title\"><a href=\"");
            rows.append(ThreadLinkHref(baseHref, e.href));
            rows.append("\" target=").append(boardName).append(">").append(e.threadTitle);
            rows.append("</a></td><td>").append(e.resCount).append("</td><td>");
            if (e.readCount > 0) {
                if (!e.datLink.empty()) {
                    rows.append("<a href=\"").append(e.datLink).append("\" target=");
                    rows.append(boardName).append("_w>").append(std::to_string(e.readCount));
                    rows.append("</a>");
                } else {
                    rows.append(std::to_string(e.readCount));
                }
            }
            rows.append("</td><td><font color=red>");
            if (!e.postCount.empty()) {
                rows.append("<a href=\"").append(e.postLogLink).append("\" target=");
                rows.append(boardName).append("_w>").append(e.postCount).append("</a>");
            }
            rows.append("</font></td></tr>");
            ReleaseThreadListEntry(&e);
        }
        rows.swap(out);
    } else {
        out.append("<tr><td colspan=6><base href=\"").append(baseHref);
        out.append("\" target=\"body\">").append(rows).append("</td></tr>");
    }
    out.append("</table>\n").append(tail).append("</body></html>");

    if (!context->history) {
        body->data = std::move(out);
        SetListPage(context, headers, body, nullptr, sharePage, utf8);
        return;
    }
    // The board's page is not needed in the reply any more: it is what the
    // kept page was built from.
    auto kept = std::make_shared<KeptListPage>();
    kept->key = std::move(listKey);
    kept->input = std::move(body->data);
    kept->utf8 = utf8;
    kept->page = std::move(out);
    KeepPage(*context->history, kept);
    SetListPage(context, headers, body, PageOf(kept), sharePage, utf8);
}
