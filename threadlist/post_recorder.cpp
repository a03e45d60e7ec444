// Post recorder; see post_recorder.h.
#include "threadlist/post_recorder.h"

#include <ctime>

#include "archive/url_model.h"
#include "base/folders.h"
#include "base/text_file.h"
#include "threadlist/sjis_text.h"
#include "threadlist/utf8_text.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// The text of a body as C string functions would see it: up to its first NUL.
std::string_view AsText(const Body& body) {
    std::string_view all = BodyBytes(body);
    size_t nul = all.find('\0');
    return nul == npos ? all : all.substr(0, nul);
}

// The value of a form field found at `at` (label of `labelLen` bytes): up to
// the next "&", or to the end of the form when it is the last field.
std::string_view FieldValue(std::string_view form, size_t at, size_t labelLen) {
    size_t from = at + labelLen;
    size_t amp = form.find('&', from);
    return form.substr(from, amp == npos ? npos : amp - from);
}

// One bracketed field of the record: the label and its value.
void AppendRecordField(std::string* record, std::string_view form, size_t at) {
    record->push_back('[');
    if (at != npos) {
        size_t amp = form.find('&', at);
        record->append(form.substr(at, amp == npos ? npos : amp - at));
    }
    record->push_back(']');
}

// The text after the label at `at` up to, not including, the character right
// before `next`; empty unless `next` comes after the label's text begins.
std::string_view TextBefore(std::string_view form, size_t at, size_t labelLen, size_t next) {
    if (at == npos || next == npos || next < 1 || next - 1 < at + labelLen)
        return {};
    return form.substr(at + labelLen, next - 1 - (at + labelLen));
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

std::string TimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, "kelmor@[%Y/%m/%d %p %I:%M:%S (%A)]", &local);
    return std::string(buf, n);
}

}  // namespace

unsigned char HexPairValue(char high, char low) {
    return static_cast<unsigned char>(HexDigitValue(high) * 16 + HexDigitValue(low));
}

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
                out.push_back(char(HexPairValue(text[i + 1], text[i + 2])));
                i += 2;
            } else {
                i += 1;  // the "%" and the character after it are dropped
            }
            continue;
        }
        out.push_back(c == '+' ? ' ' : c);
    }
    return out;
}

size_t FindPostedText(std::string_view page) {
    size_t sjis = page.find(kPostedText);
    size_t utf8 = page.find(kPostedTextUtf8);
    return sjis < utf8 ? sjis : utf8;
}

void WritePostLog(const std::string& postLogPath, const std::string& readCountPath,
                  const std::string& nameMailPath, std::string_view key, const StartLine& request,
                  const Body& requestBody, const Body& replyBody, int newReadCount) {
    (void)key;
    // A thread page built from dat data can quote the BBS's confirmation in a
    // post; only a POST of the user's own is a post to record.
    bool posted = false;
    if (request.word1.find("POST") != npos && FindPostedText(AsText(replyBody)) != npos) {
        std::string_view form = AsText(requestBody);
        size_t from = form.find("FROM=");
        size_t mail = form.find("mail=");
        size_t message = form.find("MESSAGE=", mail == npos ? 0 : mail + 1);

        std::string record = TimeStamp();
        AppendRecordField(&record, form, from);
        AppendRecordField(&record, form, mail);
        AppendRecordField(&record, form, message);
        std::string line = UrlDecode(record);
        line.push_back('\n');
        if (AppendTextFile(postLogPath, line) == -1)
            return;
        posted = true;

        std::string nameMail = UrlDecode(TextBefore(form, from, 5, mail));
        nameMail.push_back('\n');
        nameMail.append(UrlDecode(TextBefore(form, mail, 5, message)));
        if (WriteTextFileWhole(nameMailPath, nameMail) == -1)
            return;
    }

    int n = newReadCount;
    if (n > 0)
        (void)WriteTextFileWhole(readCountPath, std::to_string(n) + "\n");
    else if (posted && !FileExists(readCountPath))
        (void)WriteTextFileWhole(readCountPath, "1\n");
}

void RecordPost(BoardContext* context, const StartLine& request, const HeaderList& requestHeaders,
                const Body& requestBody, const Body& replyBody, std::string_view logPath,
                std::string_view clientAddress, std::string_view srvFamilyMode,
                std::string_view host, int enabled, int datRequest, int newReadCount) {
    if (enabled != 1)
        return;
    std::string board;
    std::string key;
    bool found = false;
    if (datRequest != 0) {
        ThreadUrlField(request.word2, &board, 0);
        ThreadUrlField(request.word2, &key, 1);
        found = true;
    } else {
        if (request.word1.find("POST") == npos)
            return;
        if (FindPostedText(AsText(replyBody)) == npos)
            return;
        for (const HeaderEntry& h : requestHeaders.entries) {
            if (!h.live || h.name != "Referer")
                continue;
            const std::string& referer = h.value;
            if (referer.find("test/bbs.cgi?guid=ON") == npos &&
                referer.find("index.html") == npos) {
                ThreadUrlField(referer, &board, 0);
                ThreadUrlField(referer, &key, 1);
                found = true;
                break;
            }
            // The confirmation page and a board's index page post the thread
            // in the form itself.
            std::string_view form = AsText(requestBody);
            size_t b = form.find("bbs=");
            size_t k = form.find("key=");
            if (b != npos && k != npos) {
                board.assign(FieldValue(form, b, 4));
                key.assign(FieldValue(form, k, 4));
                found = true;
                break;
            }
        }
    }
    if (!found || board.empty() || key.empty())
        return;
    // Board and key come from the browser: the same checks as for the thread
    // page keep each one folder level and the whole path within its limit
    // before anything is joined, so both always name the same files.
    const std::string clientFolder = ClientFolderName(clientAddress, srvFamilyMode);
    ThreadPaths paths;
    if (!IsBbsHost(host) || MakeThreadPaths(logPath, clientFolder, host, board, key, &paths) == -1)
        return;
    (void)EnsureFolder(logPath, clientFolder);
    (void)EnsureFolder(paths.hostFolder);
    (void)EnsureFolder(paths.boardFolder);
    context->boardFolder = paths.boardFolder;

    WritePostLog(paths.postLog, paths.readCount, paths.nameMail, key, request, requestBody,
                 replyBody, newReadCount);
}
