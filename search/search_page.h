// The search page on the proxy's own address: "/search" shows the form,
// "/search?q=..." the hits, 50 a page, newest first, each linking to the
// stored-thread page at its res. Pure: query and results in, page bytes out.
// The page is UTF-8 (the index is), and says so in its head and its header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/search_index.h"

// True when `target` is "/search" or "/search?..."; then *query holds the
// decoded fields q, board, id, name, from, to and page ("+" a blank, "%XX" a
// byte, bytes that are no UTF-8 replaced, control bytes dropped).
[[nodiscard]] bool ParseSearchTarget(std::string_view target, SearchQuery* query);

// `text` (UTF-8) as HTML with every occurrence of a term (ASCII letters
// matched without regard to case) in <mark>; everything escaped.
[[nodiscard]] std::string HighlightTerms(std::string_view text,
                                         const std::vector<std::string>& terms);
// A piece of `text` around the first term found (or its beginning), at most
// about 120 characters, cut at character boundaries with an ellipsis where
// cut, line ends as blanks; highlighted and escaped as HighlightTerms does.
[[nodiscard]] std::string SnippetHtml(std::string_view text, const std::vector<std::string>& terms);

// The page. `results` is nullptr when nothing was asked (the form alone).
[[nodiscard]] std::string BuildSearchPage(const SearchQuery& query, const SearchResults* results);
// The whole answer: status 200, length, "text/html; charset=UTF-8", the
// own-address policy lines for `serverAddress`, the page.
[[nodiscard]] std::string SearchAnswer(std::string_view page, std::string_view serverAddress);
