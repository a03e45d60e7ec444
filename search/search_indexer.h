// The index's writer: one background thread that owns the writing connection,
// takes stored threads from a bounded queue, rebuilds the index from the
// archive when it is missing, old or broken, and catches up on files changed
// while it was not watching. A request only ever enqueues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "search/search_index.h"

// A thread whose stored file may have changed.
struct IndexJob {
    ThreadRef ref;
    std::string path;         // its stored thread file
    long long visitTime = 0;  // seconds since the epoch
};

inline constexpr size_t kMaxQueuedJobs = 256;

class SearchIndexer {
  public:
    SearchIndexer() = default;
    ~SearchIndexer();
    SearchIndexer(const SearchIndexer&) = delete;
    SearchIndexer& operator=(const SearchIndexer&) = delete;

    // Starts the background thread for the index of `logPath` (nothing when
    // it already runs). Its first act is the start-up check.
    void Start(const std::string& logPath);
    // Ends the background thread after the job at hand (a rebuild finishes first).
    void Stop();
    bool Running() const { return worker_.joinable(); }

    // Queues the thread; never blocks. A thread already queued is not queued
    // twice. With the queue full the job is dropped, a catch-up pass over the
    // archive is scheduled instead, and false is returned.
    bool Enqueue(IndexJob job);
    // Asks for a rebuild (a search found the index broken); `why` goes into
    // the one stderr line.
    void RequestRebuild(std::string_view why);
    // Waits until nothing is queued or running; false when `limit` passed first.
    bool WaitIdle(std::chrono::milliseconds limit);

    const std::string& IndexFile() const { return indexPath_; }
    // True while a rebuild runs (a search then finds the old or no index).
    bool Rebuilding() const { return rebuilding_.load(); }

  private:
    void Run();
    void StartupCheck();
    void Rebuild();
    void CatchUp();
    void Process(const IndexJob& job);

    std::string logPath_;
    std::string indexPath_;
    SearchIndex index_;  // touched by the background thread only
    // The index is fine but its connection closed until the next job (after
    // the start-up check); touched by the background thread only.
    bool resting_ = false;
    std::thread worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<IndexJob> queue_;
    bool stop_ = false;
    bool rebuildDue_ = false;
    bool catchUpDue_ = false;
    bool busy_ = true;  // until the start-up check is done
    std::atomic<bool> rebuilding_{false};
};

// The process's indexer (never destroyed: workers may still use it at exit).
SearchIndexer& TheSearchIndexer();

// Rebuilds the index of `logPath` in the foreground, with a progress line on
// stderr every second and one at the end. Returns 0, or -1 on failure.
[[nodiscard]] int ReindexArchive(const std::string& logPath);
