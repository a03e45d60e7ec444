// The search index: an SQLite file beside the archive (log/index.sqlite3) with
// one row per stored thread and one per res, and an FTS5 trigram index over
// the res text and the thread titles. The archive files stay the source of
// truth; the index can always be rebuilt from them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "search/sqlite_db.h"

inline constexpr int kSearchSchemaVersion = 2;
inline constexpr std::string_view kIndexFileName = "index.sqlite3";
// The full-text index is cut into this many files beside the main one (a
// thread's res all go to one of them), so that a rebuild tokenizes on as
// many cores at once.
inline constexpr int kIndexShards = 4;
// The index file of the log folder `logPath`.
[[nodiscard]] std::string IndexPath(std::string_view logPath);
// The file of full-text shard `k` of the index at `indexPath`.
[[nodiscard]] std::string ShardPath(std::string_view indexPath, int k);

// Which thread: its client folder and its place on the BBS.
struct ThreadRef {
    std::string client;
    std::string host;
    std::string board;
    std::string key;
};

// A stored thread file found in the archive.
struct StoredFile {
    ThreadRef ref;
    std::string path;
    long long size = 0;
    long long mtime = 0;  // seconds since the epoch
};
// Every stored thread file of the log folder: logPath/client/host/board/key.dat
// with names that pass the archive's name checks. Sorted by path.
void ListStoredThreads(const std::string& logPath, std::vector<StoredFile>* out);

// How an index operation ended.
enum class IndexResult {
    Ok,
    Busy,    // the file was locked: try again later
    Broken,  // corrupt, not a database, or unwritable: rebuild it
};

// What one update did.
struct UpdateStats {
    int added = 0;           // res added
    bool reindexed = false;  // the thread's res were replaced whole
};

// The writer's connection to the index.
class SearchIndex {
  public:
    // Opens (creating when missing) the index at `path` in WAL mode.
    // Returns 0 when its schema is current, 1 when it is new, empty or of an
    // older schema (a rebuild is due), -1 when it is broken (a rebuild is due).
    [[nodiscard]] int Open(const std::string& path);
    void Close();
    bool IsOpen() const { return bool(db_); }

    // Brings the thread in line with `text`, the memory text of its stored
    // file: when the file still begins with what was indexed, only the res
    // after it are added; a shrunk or replaced file is indexed anew. One
    // transaction. visitTime 0 keeps the last visit that was recorded.
    [[nodiscard]] IndexResult UpdateThread(const ThreadRef& ref, std::string_view text,
                                           long long visitTime, long long fileSize,
                                           long long fileMtime, UpdateStats* stats);
    // Removes the thread (its file is gone).
    [[nodiscard]] IndexResult RemoveThread(const ThreadRef& ref);
    // Size and mtime recorded for the thread's file, for catching up on files
    // changed while the index was not watching; false when it is not indexed.
    bool RecordedFile(const ThreadRef& ref, long long* size, long long* mtime);
    // Every indexed thread, to find those whose file went away.
    void IndexedThreads(std::vector<ThreadRef>* out);

    sqlite3* Db() const { return db_.Get(); }

  private:
    SqliteDb db_;
    SqliteStmt ftsInsert_[kIndexShards];  // per shard, prepared by Open
};

struct RebuildStats {
    long long threads = 0;
    long long res = 0;
    double seconds = 0;
};
// Builds a new index at `tmpPath` (and its shard files) from every stored
// thread file of `logPath`, calling progress(threadsDone, threadsTotal,
// resDone) now and then. Returns 0, or -1 when a file cannot be written (one
// stderr line).
[[nodiscard]] int
BuildIndexFile(const std::string& logPath, const std::string& tmpPath, RebuildStats* stats,
               const std::function<void(long long, long long, long long)>& progress);
// Puts the built files in place of the index at `path` (the writer's
// connection closed first): the old WAL files go, each new file is renamed
// over the old one, the main file last. Returns 0 or -1.
[[nodiscard]] int ReplaceIndexFile(const std::string& tmpPath, const std::string& path);

// A search as the page asks for it. Texts are UTF-8 as typed.
struct SearchQuery {
    std::string words;   // blank-separated terms, all of which must occur
    std::string board;   // exact board name
    std::string id;      // exact poster ID
    std::string name;    // part of the name
    std::string from;    // first day, "2009-05-01" or "2009/05/01"
    std::string to;      // last day
    int page = 1;        // from 1
    std::string client;  // only this client folder; empty: every folder
};
inline constexpr int kHitsPerPage = 50;

struct SearchHit {
    std::string client, host, board, key;
    std::string title;
    int number = 0;
    std::string name, id, date, text;
};
struct SearchResults {
    int status = 0;             // 0 searched, 1 no index (yet), -1 the index is broken
    bool usedFallback = false;  // a term under three characters: LIKE scan
    bool more = false;          // a next page exists
    std::vector<SearchHit> hits;
};
// The terms of a query: split at blanks (ASCII and the ideographic space),
// at most 8, each at most 64 bytes.
void SplitSearchTerms(std::string_view words, std::vector<std::string>* terms);
// True when the query has something to search for (a term or a filter).
[[nodiscard]] bool HasSearch(const SearchQuery& query);
// Runs the query on the index at `indexPath` with a read-only connection of
// its own: the hits of the page, newest first.
void SearchArchive(const std::string& indexPath, const SearchQuery& query, SearchResults* out);
