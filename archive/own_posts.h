// The user's own posts in a thread: the records of the thread's post log,
// matched against the res of a page, so that the res the user wrote can be
// marked (and the res that answer them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One confirmed post, as the post log keeps it.
struct OwnPost {
    long long time = 0;   // seconds of the record's local time stamp (no time zone)
    std::string message;  // the posted text, NormalizeMessage applied
};

// A res written up to this many seconds before the record's time stamp still
// counts as the post: the BBS stamps the res before it confirms, and its clock
// and ours need not agree to the second.
inline constexpr long long kOwnPostSlackSeconds = 300;

// The records of a post log's text (memory form). A record begins with a line
// that starts "kelmor@[" and runs to the next such line; its time stamp and its
// "[MESSAGE=...]" field are taken. Records without a readable time stamp or
// with an empty message are left out.
[[nodiscard]] std::vector<OwnPost> ParsePostLog(std::string_view text);
// Seconds of a date and time "YYYY/MM/DD", anything up to a blank, then
// "HH:MM:SS" (the BBS's "2009/05/01(Fri) 12:34:56.78"; a two-digit year is
// 20YY), or of the post log's "YYYY/MM/DD AM|PM HH:MM:SS". -1 when unreadable.
[[nodiscard]] long long ResDateSeconds(std::string_view date);
[[nodiscard]] long long PostLogSeconds(std::string_view stamp);
// A message text for comparing: CR dropped, blanks and full-width blanks at
// both ends of every line dropped, empty lines at both ends dropped.
[[nodiscard]] std::string NormalizeMessage(std::string_view text);

// Matches the res of one page in order; each record claims at most one res.
struct OwnPostMatcher {
    std::vector<OwnPost> posts;
    std::vector<bool> claimed;
};
void InitOwnPostMatcher(OwnPostMatcher* m, std::vector<OwnPost> posts);
// True when the res with this date field and message (BBS markup) is one of
// the posts: the message text (tags dropped, entities decoded) equals a
// record's message, and the res was written no more than kOwnPostSlackSeconds
// before the record's time stamp. The first unclaimed record that fits is
// claimed.
[[nodiscard]] bool MatchOwnPost(OwnPostMatcher* m, std::string_view date,
                                std::string_view messageMarkup);
