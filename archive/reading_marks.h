// Reading marks of a page's res: new since the last visit or read before
// (with a divider before the first new one), hidden by the NG filters, the
// user's own posts and the res that answer them. A pass over the res of one
// page, in order; each res block comes out of the res renderer and gets its
// classes (and for an NG res its name and message replaced) here.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ng_filter.h"
#include "archive/own_posts.h"
#include "archive/res_renderer.h"
#include "base/config.h"

// The reading settings of the ini file, and the home that holds the NG lists.
struct ReadingSettings {
    bool markNew = false;      // mark_new=1
    bool ngChain = false;      // ng_chain=1
    bool styledPages = false;  // styled_pages=1: lang="ja" and a standards-mode doctype
    std::string home;          // the folder of skin/ and ng/; empty: the current one
};

// The reading settings of a configuration: each key on when its value is a
// number other than 0 ("1"); the home is the current directory.
[[nodiscard]] ReadingSettings ReadingSettingsOf(const Config& config);

// What a page's pass works from.
struct ReadingOptions {
    bool markNew = false;     // mark_new=1: resNew/resOld, the divider, own posts
    bool ngChain = false;     // ng_chain=1: a res anchoring to a hidden res is hidden
    long long readCount = 0;  // the read count as it was before this visit
    NgLists ng;
    std::vector<OwnPost> ownPosts;  // the thread's post log (used with markNew)
};

// What one res is to the reader.
struct ResMarks {
    bool isNew = true;     // above the read count (always, without markNew)
    bool markOld = false;  // markNew is on: an old res says so
    bool ng = false;
    bool mine = false;
    bool toMe = false;
};

struct ReadingPass {
    ReadingOptions options;
    OwnPostMatcher own;
    std::set<int> hidden;  // res numbers hidden so far
    std::set<int> mine;    // res numbers of own posts so far
    bool sawOld = false;   // an old res came before
    bool dividerDone = false;
    bool utf8 = false;  // the page is UTF-8 (SetReadingPassUtf8)
};

// An anchor names at most this many res (">>1-1000" counts as its first 50).
inline constexpr size_t kMaxAnchorTargets = 50;

// The pass for a page of one thread: the read count from `readCountPath`
// (first line, at most 9 characters; 0 without the file), the thread's post
// log from `postLogPath` (only with markNew) and the NG lists of the home.
// An empty path reads nothing. Returns true when the page needs the pass
// (ReadingPassNeeded); *pass is initialised either way.
[[nodiscard]] bool PrepareReadingPass(const ReadingSettings& settings,
                                      const std::string& readCountPath,
                                      const std::string& postLogPath, ReadingPass* pass);
// Makes the pass one for a UTF-8 page: its texts in UTF-8 and its NG entries
// converted. Call once, before the first res.
void SetReadingPassUtf8(ReadingPass* pass);
// How a page of the thread archive begins: "<html>" as designed, or with
// styledPages a standards-mode doctype and lang="ja".
[[nodiscard]] std::string_view PageOpening(const ReadingSettings* settings);

// True when a page needs the pass: markNew, or NG entries to apply. Without
// it the blocks are the res renderer's exactly.
[[nodiscard]] bool ReadingPassNeeded(const ReadingOptions& options);
void InitReadingPass(ReadingPass* pass, ReadingOptions options);
// The res numbers that a message's text names by anchors: ">>" or the
// full-width "＞＞", then numbers (ASCII or full-width digits) with "-" ranges
// and "," lists; at most kMaxAnchorTargets. With `utf8` the text is UTF-8.
[[nodiscard]] std::vector<int> AnchorTargets(std::string_view plainText, bool utf8 = false);
// Field 3 (the message, BBS markup) of a dat line; empty when there is none.
[[nodiscard]] std::string_view MessageField(std::string_view line);
// The marks of res `resNumber` (parsed into `rec`), noted in the pass for the
// res after it.
[[nodiscard]] ResMarks MarkRes(ReadingPass* pass, const ResRecord& rec, int resNumber);
// The class attribute value: "resContainer resNew" or "resContainer resOld",
// then " resNG", " resMine", " resToMe" as they apply.
[[nodiscard]] std::string ResClassText(const ResMarks& marks);
// The block of res `resNumber` with its marks: the res renderer's block with
// the classes of ResClassText; for an NG res its name and message read
// "abon" and a control shows them; the divider stands before the first new
// res that follows an old one.
[[nodiscard]] std::string RenderMarkedResBlock(ReadingPass* pass, const ResRecord& rec,
                                               int resNumber, std::string_view stem);
// The same appended to *out (the thread page writes it in place).
void AppendMarkedResBlock(std::string* out, ReadingPass* pass, const ResRecord& rec, int resNumber,
                          std::string_view stem);
