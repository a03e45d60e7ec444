// NG filters; see ng_filter.h.
#include "archive/ng_filter.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <iconv.h>
#include <sys/stat.h>

#include "base/text.h"
#include "base/text_file.h"

static constexpr size_t npos = std::string_view::npos;

std::string NgFilePath(std::string_view home, NgKind kind) {
    std::string path;
    if (!home.empty())
        path.append(home).append("/");
    path.append("ng/");
    switch (kind) {
    case NgKind::Word:
        path.append("words.txt");
        break;
    case NgKind::Id:
        path.append("ids.txt");
        break;
    case NgKind::Name:
        path.append("names.txt");
        break;
    }
    return path;
}

std::vector<std::string> ParseNgEntries(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size() && out.size() < kMaxNgEntries) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == npos ? text.size() : lf;
        std::string_view line = text.substr(pos, end - pos);
        pos = lf == npos ? text.size() : lf + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (IsValidNgEntry(line))
            out.emplace_back(line);
    }
    return out;
}

// The ng folder as it was when none of the three files was in it: every
// thread page reads the lists, and most homes have none. A file made in (or
// moved into) the folder changes the folder's change time, so while that time
// is the same the files are still missing. A folder changed in the file
// system clock's current tick is not kept: a file made in the same tick would
// leave the time as it was.
namespace {
struct NgAbsence {
    std::mutex lock;
    bool kept = false;
    std::string folder;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec changed{};
};
NgAbsence gNgAbsence;

bool SameFolderState(const NgAbsence& a, const std::string& folder, const struct stat& st) {
    return a.kept && a.folder == folder && a.dev == st.st_dev && a.ino == st.st_ino &&
           a.changed.tv_sec == st.st_ctim.tv_sec && a.changed.tv_nsec == st.st_ctim.tv_nsec;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
}  // namespace

void LoadNgLists(std::string_view home, NgLists* out) {
    *out = NgLists{};
    const std::string folder = home.empty() ? std::string("ng") : std::string(home) + "/ng";
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME_COARSE, &now);
    struct stat st {};
    if (stat(folder.c_str(), &st) == -1) {
        // No folder (or no folder on the way to it): no file opens in it.
        if (errno == ENOENT || errno == ENOTDIR)
            return;
    } else {
        std::lock_guard<std::mutex> hold(gNgAbsence.lock);
        if (SameFolderState(gNgAbsence, folder, st))
            return;
    }
    bool missing = S_ISDIR(st.st_mode);  // all three files, with no entry of their name
    for (NgKind kind : {NgKind::Word, NgKind::Id, NgKind::Name}) {
        const std::string path = NgFilePath(home, kind);
        std::string text;
        struct stat entry {};
        if (ReadTextFile(path, &text) == 0) {
            *NgList(out, kind) = ParseNgEntries(text);
            missing = false;
        } else if (lstat(path.c_str(), &entry) == 0 || errno != ENOENT) {
            missing = false;  // there but unreadable: it may become readable in place
        }
    }
    if (missing && Before(st.st_ctim, now)) {
        std::lock_guard<std::mutex> hold(gNgAbsence.lock);
        gNgAbsence.kept = true;
        gNgAbsence.folder = folder;
        gNgAbsence.dev = st.st_dev;
        gNgAbsence.ino = st.st_ino;
        gNgAbsence.changed = st.st_ctim;
    }
}

bool NgListsEmpty(const NgLists& lists) {
    return lists.words.empty() && lists.ids.empty() && lists.names.empty();
}

std::vector<std::string>* NgList(NgLists* lists, NgKind kind) {
    switch (kind) {
    case NgKind::Word:
        return &lists->words;
    case NgKind::Id:
        return &lists->ids;
    case NgKind::Name:
        break;
    }
    return &lists->names;
}

bool IsValidNgEntry(std::string_view entry) {
    if (entry.empty() || entry.size() > kMaxNgEntryBytes)
        return false;
    bool text = false;
    for (char ch : entry) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return false;
        if (c != ' ')
            text = true;
    }
    return text;
}

static std::string JoinEntries(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries)
        text.append(e).append("\n");
    return text;
}

int AddNgEntry(std::string_view home, NgKind kind, std::string_view entry) {
    if (!IsValidNgEntry(entry))
        return -1;
    const std::string path = NgFilePath(home, kind);
    std::string text;
    std::vector<std::string> entries;
    if (ReadTextFile(path, &text) == 0)
        entries = ParseNgEntries(text);
    if (std::find(entries.begin(), entries.end(), entry) != entries.end())
        return 0;
    if (entries.size() >= kMaxNgEntries)
        return -1;
    entries.emplace_back(entry);
    const std::string folder = home.empty() ? std::string("ng") : std::string(home) + "/ng";
    // Made here rather than with EnsureFolder: a home that cannot take the
    // folder refuses one entry, it does not end the proxy.
    if (!IsFolder(folder) && mkdir(folder.c_str(), 0755) == -1 && !IsFolder(folder))
        return -1;
    return WriteTextFileWhole(path, JoinEntries(entries));
}

int RemoveNgEntry(std::string_view home, NgKind kind, std::string_view entry) {
    const std::string path = NgFilePath(home, kind);
    std::string text;
    if (ReadTextFile(path, &text) != 0)
        return 0;
    std::vector<std::string> entries = ParseNgEntries(text);
    auto end = std::remove(entries.begin(), entries.end(), entry);
    if (end == entries.end())
        return 0;
    entries.erase(end, entries.end());
    return WriteTextFileWhole(path, JoinEntries(entries));
}

std::string ResPlainText(std::string_view markup) {
    static constexpr struct {
        std::string_view entity;
        char ch;
    } kEntities[] = {{"&lt;", '<'},   {"&gt;", '>'},   {"&amp;", '&'},
                     {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
    std::string out;
    out.reserve(markup.size());
    size_t i = 0;
    while (i < markup.size()) {
        char c = markup[i];
        // Neither "<", ">" nor "&" is ever a Shift_JIS trail byte, so a byte
        // scan cannot cut a character here.
        if (c == '<') {
            size_t close = markup.find('>', i);
            if (close == npos)
                break;  // a tag cut off at the end shows nothing
            std::string_view tag = markup.substr(i, close + 1 - i);
            if (tag.size() >= 3 && EqualsNoCase(tag.substr(0, 3), "<br"))
                out.push_back('\n');
            i = close + 1;
            continue;
        }
        if (c == '&') {
            bool decoded = false;
            for (const auto& e : kEntities) {
                if (markup.substr(i, e.entity.size()) == e.entity) {
                    out.push_back(e.ch);
                    i += e.entity.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded)
                continue;
        }
        out.push_back(c);
        i++;
    }
    return out;
}

bool SjisContains(std::string_view hay, std::string_view needle) {
    if (needle.empty() || needle.size() > hay.size())
        return false;
    for (size_t i = 0; i + needle.size() <= hay.size();) {
        if (hay.compare(i, needle.size(), needle) == 0)
            return true;
        i += IsSjisLead(static_cast<unsigned char>(hay[i])) ? 2 : 1;
    }
    return false;
}

static bool ContainsAny(std::string_view text, const std::vector<std::string>& entries, bool utf8) {
    for (const std::string& e : entries)
        if (utf8 ? text.find(e) != npos : SjisContains(text, e))
            return true;
    return false;
}

// Code page 932 to UTF-8; empty when the text does not convert.
static std::string SjisToUtf8(std::string_view text) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == (iconv_t)-1)
        return {};
    std::string in(text);
    std::string out(text.size() * 3 + 4, '\0');
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    if (rc == (size_t)-1 || inLeft != 0)
        return {};
    out.resize(out.size() - outLeft);
    return out;
}

NgLists NgListsInUtf8(const NgLists& lists) {
    NgLists out;
    const std::vector<std::string>* from[] = {&lists.words, &lists.ids, &lists.names};
    std::vector<std::string>* to[] = {&out.words, &out.ids, &out.names};
    for (size_t k = 0; k < 3; k++) {
        for (const std::string& e : *from[k]) {
            std::string u = SjisToUtf8(e);
            if (!u.empty())
                to[k]->push_back(std::move(u));
        }
    }
    return out;
}

bool IsNgRes(const NgLists& lists, std::string_view nameMarkup, std::string_view id,
             std::string_view messageMarkup, bool utf8) {
    if (!lists.ids.empty()) {
        while (!id.empty() && id.back() == ' ')
            id.remove_suffix(1);
        if (!id.empty() && std::find(lists.ids.begin(), lists.ids.end(), id) != lists.ids.end())
            return true;
    }
    if (!lists.names.empty() && ContainsAny(ResPlainText(nameMarkup), lists.names, utf8))
        return true;
    return !lists.words.empty() && ContainsAny(ResPlainText(messageMarkup), lists.words, utf8);
}
