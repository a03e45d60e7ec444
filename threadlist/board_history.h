// What the archive holds for the threads of one board folder, read once per
// change of the folder instead of once per row of every thread list: one
// directory read gives which files exist, and the read count and post count of
// a thread are read the first time a list asks for them. The process keeps
// such a picture for a few boards and forgets it as soon as anything in the
// folder changes (inotify), whoever changed it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The local history of one thread, as ReadThreadListLine shows it.
struct ThreadHistory {
    bool readCountRead = false;  // the read-count file exists and was read
    std::string firstLine;       // its first line, line end cut ("1" for an empty file)
    bool datExists = false;      // the stored thread file exists
    bool postLogRead = false;    // the post log exists and was read
    long postRecords = 0;        // records in the post log
};

// Which of a thread's files the directory read found.
enum : unsigned {
    kHasReadCount = 1,  // key + ".red"
    kHasStored = 2,     // key + ".dat"
    kHasPostLog = 4,    // key + ".txt"
    kNeedsStat = 8,     // an entry whose kind the listing did not give (a link)
};

struct BoardHistory;
// Reads a thread's history from its files: `base` is the board folder, "/"
// and the key; `files` the kHas... bits of the directory read.
using ThreadHistoryReader = std::function<ThreadHistory(const std::string& base, unsigned files)>;

// The picture of `boardFolder`, from the cache when nothing in the folder has
// changed since it was read, else read anew (one directory read). nullptr
// when the folder cannot be read or watched: the caller then looks at each
// file itself.
[[nodiscard]] std::shared_ptr<BoardHistory> LoadBoardHistory(const std::string& boardFolder);
// The history of `key` in the picture, read with `reader` the first time it
// is asked for. The reference stays valid as long as the picture.
[[nodiscard]] const ThreadHistory& FindThreadHistory(BoardHistory& history, std::string_view key,
                                                     const ThreadHistoryReader& reader);

// A sorted list page built with a picture, with what it was built from.
// Never changed once kept: answers send it as it is while another request
// puts a newer one in its place.
struct KeptListPage {
    std::string key;    // everything but the board's page that the page depends on
    std::string input;  // the board's page
    int utf8 = 0;       // the list is in UTF-8 (what DatIsUtf8 said of the input)
    std::string page;
};

// The sorted list page last kept with this picture when it was built for the
// same request `key` and the same board page `input`, else nullptr. A list of
// a board that has not changed, seen again, is then the same page.
[[nodiscard]] std::shared_ptr<const KeptListPage>
FindKeptPage(BoardHistory& history, std::string_view key, std::string_view input);
// Keeps `page` as the one built with this picture (one page per picture).
void KeepPage(BoardHistory& history, std::shared_ptr<const KeptListPage> page);
