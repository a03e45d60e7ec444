// The background writer of the search index; see search_indexer.h.
#include "search/search_indexer.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <tuple>

#include "base/diagnostics.h"
#include "base/memory.h"
#include "base/text_file.h"

// A locked file is retried this many times, this far apart, before the job
// is left to the next catch-up pass.
static constexpr int kBusyRetries = 5;
// UpdateThread is tried five times with four of these pauses between, so a job waits up to 4 x 200
// ms = 0.8 s on a locked file; CatchUp instead waits 5 x 200 ms = 1 s before asking for another
// pass.
static constexpr std::chrono::milliseconds kBusyPause{200};

// A std::thread destroyed while joinable ends the program, so the worker has to be joined first.
SearchIndexer::~SearchIndexer() { Stop(); }

// Does nothing while a worker exists. After Stop has joined the old one, Start may be called
// again.
void SearchIndexer::Start(const std::string& logPath) {
    std::lock_guard<std::mutex> lock(mu_);
    if (worker_.joinable())
        return;
    logPath_ = logPath;
    indexPath_ = IndexPath(logPath);
    stop_ = false;
    // Set before the thread exists, so that WaitIdle does not report idle until Run has finished
    // the startup check.
    busy_ = true;
    worker_ = std::thread([this] { Run(); });
}

void SearchIndexer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Changed under the mutex: otherwise the worker could test its wait condition, miss the
        // notification and sleep on.
        stop_ = true;
    }
    cv_.notify_all();
    // Joined without holding mu_, which the worker needs in order to finish. It looks at stop_
    // only between jobs, so this waits out a running rebuild or pass.
    if (worker_.joinable())
        worker_.join();
}

// True when the job is queued or merged into a waiting one; false when there is no worker or the
// queue is full. A full queue drops the job but sets catchUpDue_, and that pass finds the file by
// its changed size or mtime.
bool SearchIndexer::Enqueue(IndexJob job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!worker_.joinable())
            return false;
        for (IndexJob& q : queue_)
            if (q.path == job.path) {
                // The file is read only when the job runs, so one entry covers several changes.
                // The later visit wins: 100 merged with 0 (no visit) stays 100.
                q.visitTime = std::max(q.visitTime, job.visitTime);
                return true;
            }
        if (queue_.size() >= kMaxQueuedJobs) {
            if (!catchUpDue_)
                LogEvent(LogLevel::Warning,
                         "search: index queue full, catching up from the archive");
            catchUpDue_ = true;
            cv_.notify_all();
            return false;
        }
        queue_.push_back(std::move(job));
    }
    cv_.notify_all();
    return true;
}

void SearchIndexer::RequestRebuild(std::string_view why) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // rebuildDue_ covers a rebuild that is asked for, rebuilding_ one the worker began by
        // itself, as at startup or after a Broken result.
        if (!worker_.joinable() || rebuildDue_ || rebuilding_.load())
            return;
        LogEvent(LogLevel::Warning, "search: index %s %.*s, rebuilding it", indexPath_.c_str(),
                 int(why.size()), why.data());
        rebuildDue_ = true;
    }
    cv_.notify_all();
}

// Returns false when `limit` passes first. Having no worker counts as idle.
bool SearchIndexer::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] {
        return !worker_.joinable() || (queue_.empty() && !busy_ && !rebuildDue_ && !catchUpDue_);
    });
}

void SearchIndexer::Run() {
    StartupCheck();
    // Until the first job the writing connection rests closed, and what the
    // check (or the rebuild's threads) left free goes back: a proxy that
    // stores no thread need not keep the connection's cache and tables.
    if (index_.IsOpen()) {
        index_.Close();
        // Tells a connection closed to save memory, which CatchUp reopens, from one that failed to
        // open, which CatchUp leaves closed.
        resting_ = true;
    }
    ReleaseFreeMemory();
    std::unique_lock<std::mutex> lock(mu_);
    busy_ = false;
    cv_.notify_all();
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || rebuildDue_ || catchUpDue_ || !queue_.empty(); });
        if (stop_)
            break;
        // Set under the same lock that takes the job off the queue, so WaitIdle cannot see an
        // empty queue while the job is still in work.
        busy_ = true;
        if (rebuildDue_) {
            lock.unlock();
            Rebuild();
            lock.lock();
            // Cleared only afterwards, so requests arriving during the rebuild are dropped.
            rebuildDue_ = false;
        } else if (catchUpDue_) {
            // Cleared beforehand, so a request made during the pass, by Enqueue or by CatchUp
            // itself, leads to another one.
            catchUpDue_ = false;
            lock.unlock();
            CatchUp();
            lock.lock();
        } else {
            IndexJob job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            Process(job);
            lock.lock();
        }
        busy_ = false;
        cv_.notify_all();
    }
    index_.Close();
}

void SearchIndexer::StartupCheck() {
    struct stat st {};
    // Tested before Open, which would create a missing file.
    if (stat(indexPath_.c_str(), &st) != 0) {
        LogEvent(LogLevel::Info, "search: no index at %s, building it", indexPath_.c_str());
        Rebuild();
        return;
    }
    int rc = index_.Open(indexPath_);
    if (rc == 0) {
        CatchUp();
        return;
    }
    index_.Close();
    LogEvent(LogLevel::Warning, "search: index %s is %s, rebuilding it", indexPath_.c_str(),
             rc == 1 ? "of an older schema" : "broken");
    Rebuild();
}

void SearchIndexer::Rebuild() {
    resting_ = false;
    rebuilding_.store(true);
    // ReplaceIndexFile needs the writer's connection closed.
    index_.Close();
    // A failed rebuild keeps the old file; opening it below tells whether search stays on.
    (void)ReindexArchive(logPath_);
    if (index_.Open(indexPath_) != 0) {
        LogEvent(LogLevel::Error, "search: index %s cannot be opened; search is off",
                 indexPath_.c_str());
        index_.Close();
    }
    rebuilding_.store(false);
}

// Size and mtime of a file, false when it is not there.
static bool FileStamp(const std::string& path, long long* size, long long* mtime) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = st.st_size;
    *mtime = st.st_mtime;
    return true;
}

// Compares the archive with the index by size and mtime, updates the threads that differ, then
// removes those whose file is gone.
void SearchIndexer::CatchUp() {
    if (resting_) {
        resting_ = false;
        if (index_.Open(indexPath_) != 0)
            index_.Close();
    }
    if (!index_.IsOpen())
        return;
    std::vector<StoredFile> files;
    ListStoredThreads(logPath_, &files);
    std::set<std::tuple<std::string, std::string, std::string, std::string>> present;
    std::string text;
    for (const StoredFile& f : files) {
        // Noted before the checks that skip a file, so one that cannot be read now keeps its rows
        // in the removal below.
        present.emplace(f.ref.client, f.ref.host, f.ref.board, f.ref.key);
        long long size = 0, mtime = 0;
        if (index_.RecordedFile(f.ref, &size, &mtime) && size == f.size && mtime == f.mtime)
            continue;
        if (ReadTextFile(f.path, &text) == -1)
            continue;
        UpdateStats stats;
        IndexResult r = index_.UpdateThread(f.ref, text, f.mtime, f.size, f.mtime, &stats);
        if (r == IndexResult::Broken) {
            LogEvent(LogLevel::Warning, "search: index %s is broken, rebuilding it",
                     indexPath_.c_str());
            Rebuild();
            // The rebuild has read every stored thread, so the rest of this pass is not needed.
            return;
        }
        if (r == IndexResult::Busy) {
            // Still locked: another pass a little later takes it and the rest.
            std::this_thread::sleep_for(kBusyPause * 5);
            // Taken after the sleep, so that Enqueue is not held up meanwhile.
            std::lock_guard<std::mutex> lock(mu_);
            catchUpDue_ = true;
            return;
        }
    }
    std::vector<ThreadRef> indexed;
    index_.IndexedThreads(&indexed);
    for (const ThreadRef& t : indexed)
        if (!present.count({t.client, t.host, t.board, t.key}))
            (void)index_.RemoveThread(t);
}

void SearchIndexer::Process(const IndexJob& job) {
    resting_ = false;
    if (!index_.IsOpen()) {
        // The index could not be opened after a rebuild: try once more.
        if (index_.Open(indexPath_) != 0) {
            index_.Close();
            return;
        }
    }
    std::string text;
    long long size = 0, mtime = 0;
    // The stamp is taken before the text: if the file grows in between, the recorded size is the
    // older one and the next catch-up looks at it again.
    if (!FileStamp(job.path, &size, &mtime) || ReadTextFile(job.path, &text) == -1)
        return;  // not stored (yet): nothing to index
    for (int attempt = 0;; attempt++) {
        UpdateStats stats;
        IndexResult r = index_.UpdateThread(job.ref, text, job.visitTime, size, mtime, &stats);
        if (r == IndexResult::Ok)
            return;
        if (r == IndexResult::Broken) {
            LogEvent(LogLevel::Warning, "search: index %s is broken, rebuilding it",
                     indexPath_.c_str());
            Rebuild();
            return;
        }
        if (attempt + 1 >= kBusyRetries) {
            LogEvent(LogLevel::Warning, "search: index %s stays locked; %s left for later",
                     indexPath_.c_str(), job.path.c_str());
            std::lock_guard<std::mutex> lock(mu_);
            catchUpDue_ = true;
            return;
        }
        std::this_thread::sleep_for(kBusyPause);
    }
}

SearchIndexer& TheSearchIndexer() {
    // Never deleted, so the destructor does not run at exit; the worker is joined only if Stop is
    // called.
    static SearchIndexer* indexer = new SearchIndexer;
    return *indexer;
}

int ReindexArchive(const std::string& logPath) {
    const std::string path = IndexPath(logPath);
    // Built beside the index, e.g. index.sqlite3.rebuild, so the old one stays in place until the
    // new one is complete.
    const std::string tmp = path + ".rebuild";
    RebuildStats stats;
    int rc =
        BuildIndexFile(logPath, tmp, &stats, [](long long done, long long total, long long res) {
            LogEvent(LogLevel::Info, "search: rebuilding the index: %lld/%lld threads, %lld res",
                     done, total, res);
        });
    if (rc == 0)
        rc = ReplaceIndexFile(tmp, path);
    if (rc == 0)
        LogEvent(LogLevel::Info, "search: index rebuilt: %lld threads, %lld res in %.1f s",
                 stats.threads, stats.res, stats.seconds);
    return rc;
}
