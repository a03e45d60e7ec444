// Reading marks; see reading_marks.h.
#include "archive/reading_marks.h"

#include <algorithm>

#include "archive/sjis_text.h"
#include "archive/utf8_text.h"
#include "base/text.h"
#include "base/text_file.h"

// Sets up the state for one page and renders its res with classes for new, hidden, own and
// answering ones. PrepareReadingPass gathers the options and hands them to InitReadingPass, which
// resets the whole pass, so SetReadingPassUtf8 has to come after it and before the first res.
// AppendMarkedResBlock then has MarkRes judge each res. MarkRes adds to the hidden and mine sets
// that later res are checked against, so the res must come in page order, each of them once.
static constexpr size_t npos = std::string_view::npos;
// ＞ and the full-width digits in Shift_JIS: 0x81 0x84, 0x82 0x4F to 0x82 0x58.
static constexpr std::string_view kWideGt = "\x81\x84";
// ＞ and the full-width digits in UTF-8: EF BC 9E, EF BC 90 to EF BC 99.
static constexpr std::string_view kWideGtUtf8 = "\xef\xbc\x9e";
// Larger numbers are clamped to one above this, which marks them as out of range without overflow.
static constexpr int kMaxResNumber = 100000;

// The read-count file's number is read from at most this many characters.
static constexpr size_t kMaxReadCountChars = 9;

bool PrepareReadingPass(const ReadingSettings& settings, const std::string& readCountPath,
                        const std::string& postLogPath, ReadingPass* pass) {
    ReadingOptions o;
    o.markNew = settings.markNew;
    o.ngChain = settings.ngChain;
    std::string text;
    if (!readCountPath.empty() && ReadTextFile(readCountPath, &text) == 0) {
        std::string_view first = text;
        // Without a line end find gives npos, and min turns that into the nine-character limit.
        // Nine digits still fit a 32-bit integer.
        first = first.substr(0, std::min(first.find('\n'), kMaxReadCountChars));
        o.readCount = LeadingDecimal(first);
    }
    if (settings.markNew && !postLogPath.empty() && ReadTextFile(postLogPath, &text) == 0)
        o.ownPosts = ParsePostLog(text);
    LoadNgLists(settings.home, &o.ng);
    // Asked before the options are moved into the pass. The pass is set up even when the answer is
    // false.
    const bool needed = ReadingPassNeeded(o);
    InitReadingPass(pass, std::move(o));
    return needed;
}

ReadingSettings ReadingSettingsOf(const Config& config) {
    ReadingSettings s;
    s.markNew = LeadingDecimal(config.markNew) != 0;
    s.ngChain = LeadingDecimal(config.ngChain) != 0;
    s.styledPages = LeadingDecimal(config.styledPages) != 0;
    return s;
}

void SetReadingPassUtf8(ReadingPass* pass) {
    // Converting twice would read entries that are already UTF-8 as Shift_JIS.
    if (pass->utf8)
        return;
    pass->utf8 = true;
    pass->options.ng = NgListsInUtf8(pass->options.ng);
}

std::string_view PageOpening(const ReadingSettings* settings) {
    if (settings && settings->styledPages)
        return "<!DOCTYPE html><html lang=\"ja\">";
    return "<html>";
}

bool ReadingPassNeeded(const ReadingOptions& options) {
    // ngChain alone asks for no pass: a chain can only start at a res that the lists hide.
    return options.markNew || !NgListsEmpty(options.ng);
}

void InitReadingPass(ReadingPass* pass, ReadingOptions options) {
    *pass = ReadingPass{};
    pass->options = std::move(options);
    // options has been moved from by now, so the posts are taken from the pass. With markNew off
    // the matcher gets none and matches nothing.
    InitOwnPostMatcher(&pass->own,
                       pass->options.markNew ? pass->options.ownPosts : std::vector<OwnPost>{});
}

// The digit at *pos (ASCII or full-width) as 0 to 9, advancing; -1 when none.
static int DigitAt(std::string_view s, size_t* pos, bool utf8) {
    if (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9')
        return s[(*pos)++] - '0';
    if (utf8) {
        // The digit is the third byte less 0x90: EF BC 93 gives 3.
        if (*pos + 2 < s.size() && s.substr(*pos, 2) == "\xef\xbc") {
            unsigned char t = static_cast<unsigned char>(s[*pos + 2]);
            if (t >= 0x90 && t <= 0x99) {
                *pos += 3;
                return t - 0x90;
            }
        }
        return -1;
    }
    if (*pos + 1 < s.size() && static_cast<unsigned char>(s[*pos]) == 0x82) {
        // In Shift_JIS the trail byte less 0x4F is the digit: 82 52 gives 3.
        unsigned char t = static_cast<unsigned char>(s[*pos + 1]);
        if (t >= 0x4f && t <= 0x58) {
            *pos += 2;
            return t - 0x4f;
        }
    }
    return -1;
}

// Returns -1 with *pos unmoved when no digit is there, which keeps that case apart from the number
// 0.
static long ReadNumber(std::string_view s, size_t* pos, bool utf8) {
    long v = -1;
    for (;;) {
        size_t p = *pos;
        int d = DigitAt(s, &p, utf8);
        if (d == -1)
            return v;
        *pos = p;
        v = (v == -1 ? 0 : v) * 10 + d;
        // Clamped after every digit, so no run of digits can overflow: 1234567 is cut to 100001 at
        // its sixth digit and again at its seventh.
        if (v > kMaxResNumber)
            v = kMaxResNumber + 1;
    }
}

static bool SkipGt(std::string_view s, size_t* pos, bool utf8) {
    if (*pos < s.size() && s[*pos] == '>') {
        (*pos)++;
        return true;
    }
    const std::string_view wide = utf8 ? kWideGtUtf8 : kWideGt;
    // *pos may equal the size of the text, where substr gives an empty view, but must not pass it.
    if (s.substr(*pos, wide.size()) == wide) {
        *pos += wide.size();
        return true;
    }
    return false;
}

// Takes anchors from plain text, with entities already decoded: ">>3-5,8" gives 3, 4, 5 and 8.
// Targets may repeat, and they stand in the order of the text.
std::vector<int> AnchorTargets(std::string_view text, bool utf8) {
    std::vector<int> out;
    size_t i = 0;
    while (i < text.size() && out.size() < kMaxAnchorTargets) {
        size_t p = i;
        // Two marks are needed, and each may be ASCII or full-width.
        if (!(SkipGt(text, &p, utf8) && SkipGt(text, &p, utf8))) {
            // Stepping over whole Shift_JIS characters keeps a trail byte from being read as the
            // start of a mark.
            i += !utf8 && IsSjisLead(static_cast<unsigned char>(text[i])) ? 2 : 1;
            continue;
        }
        for (;;) {
            long from = ReadNumber(text, &p, utf8);
            if (from == -1)
                break;
            long to = from;
            if (p < text.size() && text[p] == '-') {
                // A second position is used so that a hyphen with no number after it, as in
                // ">>5-", is left unread and the anchor is just 5.
                size_t q = p + 1;
                long end = ReadNumber(text, &q, utf8);
                if (end != -1) {
                    to = end;
                    p = q;
                }
            }
            // A range written backwards counts as well: ">>9-7" gives 7, 8 and 9.
            if (to < from)
                std::swap(from, to);
            // A clamped start adds nothing, and a huge range stops at kMaxAnchorTargets.
            for (long n = from; n <= to && n <= kMaxResNumber && out.size() < kMaxAnchorTargets;
                 n++)
                out.push_back(int(n));
            if (p < text.size() && text[p] == ',')
                p++;
            else
                break;
        }
        i = p > i ? p : i + 1;
    }
    return out;
}

std::string_view MessageField(std::string_view line) {
    for (int i = 0; i < 3; i++) {
        size_t sep = line.find("<>");
        if (sep == npos)
            return {};
        line.remove_prefix(sep + 2);
    }
    size_t sep = line.find("<>");
    // The message has to be closed by its own separator; a line cut off inside it gives an empty
    // message.
    return sep == npos ? std::string_view() : line.substr(0, sep);
}

static bool AnyIn(const std::vector<int>& targets, const std::set<int>& set) {
    for (int n : targets)
        if (set.count(n) != 0)
            return true;
    return false;
}

ResMarks MarkRes(ReadingPass* pass, const ResRecord& rec, int resNumber) {
    const ReadingOptions& o = pass->options;
    ResMarks marks;
    const std::string_view message = rec.line ? MessageField(*rec.line) : std::string_view();
    const std::string_view name = rec.name ? std::string_view(*rec.name) : std::string_view();
    const std::string_view id = rec.id ? std::string_view(*rec.id) : std::string_view();
    std::vector<int> targets;
    // Anchors matter only for chains or once an own res has been seen, so other pages are spared
    // the work.
    const bool needTargets = o.ngChain || (o.markNew && !pass->mine.empty());
    // A quick look at the raw markup, where an ASCII mark stands as an entity, before the text is
    // decoded.
    if (needTargets && (message.find("&gt;") != npos || message.find(kWideGt) != npos ||
                        message.find(kWideGtUtf8) != npos))
        targets = AnchorTargets(ResPlainText(message), pass->utf8);

    marks.ng =
        IsNgRes(o.ng, name, id, message, pass->utf8) || (o.ngChain && AnyIn(targets, pass->hidden));
    // Recording the number makes chains run on: if 5 is hidden, 7 answering 5 is hidden, and so is
    // 9 answering 7.
    if (marks.ng)
        pass->hidden.insert(resNumber);
    if (o.markNew) {
        marks.markOld = true;
        // With a read count of 120, res 120 is old and 121 is new.
        marks.isNew = resNumber > o.readCount;
        const std::string_view date = rec.date ? std::string_view(*rec.date) : std::string_view();
        // Checked before this res can enter the mine set, so an anchor to itself does not count as
        // an answer.
        marks.toMe = AnyIn(targets, pass->mine);
        marks.mine = MatchOwnPost(&pass->own, date, message);
        if (marks.mine)
            pass->mine.insert(resNumber);
    }
    return marks;
}

std::string ResClassText(const ResMarks& marks) {
    std::string c = "resContainer ";
    // With markNew off markOld stays false, and every res gets resNew.
    c.append(marks.markOld && !marks.isNew ? "resOld" : "resNew");
    if (marks.ng)
        c.append(" resNG");
    if (marks.mine)
        c.append(" resMine");
    if (marks.toMe)
        c.append(" resToMe");
    return c;
}

static std::string_view FieldText(const std::optional<std::string_view>& f) {
    return f ? *f : std::string_view();
}

// Changes the pass just as AppendMarkedResBlock does, so a res goes through one of the two, not
// both.
std::string RenderMarkedResBlock(ReadingPass* pass, const ResRecord& rec, int resNumber,
                                 std::string_view stem) {
    std::string block;
    AppendMarkedResBlock(&block, pass, rec, resNumber, stem);
    return block;
}

void AppendMarkedResBlock(std::string* out, ReadingPass* pass, const ResRecord& rec, int resNumber,
                          std::string_view stem) {
    const ResMarks marks = MarkRes(pass, rec, resNumber);
    if (pass->options.markNew) {
        if (!marks.isNew) {
            pass->sawOld = true;
        } else if (pass->sawOld && !pass->dividerDone) {
            pass->dividerDone = true;
            out->append(pass->utf8 ? kArcU8NewDivider : kArcNewDivider);
        }
    }
    const std::string containerClass = ResClassText(marks);
    if (marks.ng) {
        // Name and message read "abon"; the res, as it was, waits behind a
        // control that needs no script.
        const std::string_view abon = pass->utf8 ? kArcU8Abon : kArcAbon;
        ResRecord shown;
        shown.name = abon;
        shown.mail = rec.mail;
        shown.date = rec.date;
        shown.beNumber = rec.beNumber;
        shown.beSuffix = rec.beSuffix;
        shown.id = rec.id;
        shown.line = rec.line;
        shown.title = rec.title;
        shown.httpsPage = rec.httpsPage;
        std::string body(abon);
        body.append("<details class=\"resNGShow\">");
        body.append(pass->utf8 ? kArcU8NgShow : kArcNgShow);
        body.append("<div class=\"resNGOriginal\"><span class=\"resName\"><b>");
        body.append(FieldText(rec.name)).append("</b></span><br>");
        body.append(FieldText(rec.body)).append("</div></details>");
        // The field may only view the string, so body is complete before it is set and lives until
        // the block has been appended.
        shown.body = body;
        AppendResBlock(out, shown, resNumber, stem, containerClass);
    } else {
        AppendResBlock(out, rec, resNumber, stem, containerClass);
    }
}
