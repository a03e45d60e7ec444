// The search index on SQLite; see search_index.h.
#include "search/search_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "archive/url_model.h"
#include "base/text_file.h"
#include "search/plain_text.h"

namespace fs = std::filesystem;

// Held shared by every search while it reads the index, and alone while a
// rebuilt file takes the old one's place.
static std::shared_mutex gIndexSwapLock;

static constexpr const char *kTablesSql =
    "CREATE TABLE schema_version(version INTEGER NOT NULL);"
    "CREATE TABLE thread(id INTEGER PRIMARY KEY, client TEXT NOT NULL, host TEXT NOT NULL,"
    " board TEXT NOT NULL, key TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',"
    " res_count INTEGER NOT NULL DEFAULT 0, last_visit INTEGER NOT NULL DEFAULT 0,"
    " indexed_bytes INTEGER NOT NULL DEFAULT 0, prefix_hash INTEGER NOT NULL DEFAULT 0,"
    " file_size INTEGER NOT NULL DEFAULT 0, file_mtime INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(client, host, board, key));"
    // The res id orders by date: the posting time in seconds, shifted, with a
    // slot below it, so "newest first" is the id backwards.
    "CREATE TABLE res(id INTEGER PRIMARY KEY, thread INTEGER NOT NULL, no INTEGER NOT NULL,"
    " name TEXT NOT NULL, uid TEXT NOT NULL, date TEXT NOT NULL, posted INTEGER NOT NULL,"
    " text TEXT NOT NULL, title TEXT);"
    "CREATE INDEX res_thread ON res(thread, no);"
    "CREATE VIRTUAL TABLE res_fts USING fts5(text, title, content='res', content_rowid='id',"
    " tokenize='trigram');";
static constexpr const char *kTriggersSql =
    "CREATE TRIGGER res_ai AFTER INSERT ON res BEGIN"
    " INSERT INTO res_fts(rowid, text, title) VALUES (new.id, new.text, new.title); END;"
    "CREATE TRIGGER res_ad AFTER DELETE ON res BEGIN"
    " INSERT INTO res_fts(res_fts, rowid, text, title)"
    " VALUES ('delete', old.id, old.text, old.title); END;";

static constexpr int kIdSlotBits = 20;
static constexpr int kMaxSlotProbes = 256;

std::string IndexPath(std::string_view logPath) {
    std::string p(logPath);
    p += "/";
    p += kIndexFileName;
    return p;
}

static unsigned long long Fnv1a(std::string_view bytes,
                                unsigned long long h = 1469598103934665603ULL) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

static IndexResult ResultOf(int rc) {
    int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return IndexResult::Busy;
    return IndexResult::Broken;
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
static long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

static long long SortKeySeconds(long long key) {
    if (key <= 0)
        return 0;
    long long ss = key % 100, mm = key / 100 % 100, hh = key / 10000 % 100;
    long long d = key / 1000000 % 100, m = key / 100000000 % 100, y = key / 10000000000LL;
    long long days = DaysFromCivil(y, unsigned(m), unsigned(d));
    long long s = days * 86400 + hh * 3600 + mm * 60 + ss;
    return s < 0 ? 0 : s;
}

// A thread key of the BBS is the time the thread was made.
static long long KeySeconds(std::string_view key) {
    if (key.size() < 9 || key.size() > 10)
        return 0;
    long long v = 0;
    for (char c : key) {
        if (c < '0' || c > '9')
            return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Inserts the res of one thread with ids after their dates. *lastSeconds
// carries the time of the res before, for res without a readable date.
static int InsertResRows(SqliteStmt *insert, long long threadId, const ThreadRef &ref,
                         const ThreadScan &scan, long long *lastSeconds) {
    const unsigned long long refHash =
        Fnv1a(ref.key, Fnv1a(ref.board, Fnv1a(ref.host, Fnv1a(ref.client))));
    for (const IndexedRes &r : scan.res) {
        long long secs = SortKeySeconds(r.posted);
        if (secs == 0)
            secs = *lastSeconds;
        if (secs == 0)
            secs = KeySeconds(ref.key);
        *lastSeconds = secs;
        long long id =
            (secs << kIdSlotBits) |
            (long long)(Fnv1a(std::to_string(r.number), refHash) & ((1ULL << kIdSlotBits) - 1));
        int rc = SQLITE_OK;
        for (int probe = 0; probe < kMaxSlotProbes; probe++, id++) {
            insert->Bind(1, id);
            insert->Bind(2, threadId);
            insert->Bind(3, (long long)r.number);
            insert->Bind(4, r.name);
            insert->Bind(5, r.id);
            insert->Bind(6, r.date);
            insert->Bind(7, r.posted);
            insert->Bind(8, r.text);
            if (r.number == 1)
                insert->Bind(9, scan.title);
            else
                insert->BindNull(9);
            rc = insert->Step();
            insert->Reset();
            if ((rc & 0xFF) != SQLITE_CONSTRAINT)
                break;
        }
        if (rc != SQLITE_DONE)
            return rc;
    }
    return SQLITE_DONE;
}

static constexpr std::string_view kInsertResSql =
    "INSERT INTO res(id, thread, no, name, uid, date, posted, text, title)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

int SearchIndex::Open(const std::string &path) {
    Close();
    if (db_.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK)
        return -1;
    int rc = db_.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    if (rc != SQLITE_OK) {
        Close();
        return -1;
    }
    SqliteStmt version;
    rc = version.Prepare(db_.Get(), "SELECT version FROM schema_version");
    if (rc == SQLITE_OK) {
        rc = version.Step();
        if (rc == SQLITE_ROW)
            return version.Int(0) == kSearchSchemaVersion ? 0 : 1;
        if (rc == SQLITE_DONE)
            return 1;
        Close();
        return -1;
    }
    // No version table: an empty file is a new index; anything else is not ours.
    SqliteStmt tables;
    if (tables.Prepare(db_.Get(), "SELECT count(*) FROM sqlite_master") != SQLITE_OK ||
        tables.Step() != SQLITE_ROW) {
        Close();
        return -1;
    }
    if (tables.Int(0) != 0)
        return 1;
    std::string sql = std::string(kTablesSql) + kTriggersSql +
                      "INSERT INTO schema_version VALUES (" + std::to_string(kSearchSchemaVersion) +
                      ");";
    if (db_.Exec(sql.c_str()) != SQLITE_OK) {
        Close();
        return -1;
    }
    return 1;
}

void SearchIndex::Close() { db_.Close(); }

IndexResult SearchIndex::UpdateThread(const ThreadRef &ref, std::string_view text,
                                      long long visitTime, long long fileSize, long long fileMtime,
                                      UpdateStats *stats) {
    *stats = UpdateStats{};
    if (!db_)
        return IndexResult::Broken;
    int rc = db_.Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return ResultOf(rc);
    auto fail = [&](int code) {
        (void)db_.Exec("ROLLBACK");
        return ResultOf(code);
    };

    SqliteStmt find;
    rc = find.Prepare(db_.Get(), "SELECT id, res_count, indexed_bytes, prefix_hash FROM thread"
                                 " WHERE client = ?1 AND host = ?2 AND board = ?3 AND key = ?4");
    if (rc != SQLITE_OK)
        return fail(rc);
    find.Bind(1, ref.client);
    find.Bind(2, ref.host);
    find.Bind(3, ref.board);
    find.Bind(4, ref.key);
    rc = find.Step();
    long long threadId = 0;
    size_t offset = 0;
    int nextNumber = 1;
    if (rc == SQLITE_ROW) {
        threadId = find.Int(0);
        const long long resCount = find.Int(1);
        const long long indexedBytes = find.Int(2);
        const unsigned long long hash = (unsigned long long)find.Int(3);
        if (indexedBytes >= 0 && (size_t)indexedBytes <= text.size() &&
            Fnv1a(text.substr(0, size_t(indexedBytes))) == hash) {
            offset = size_t(indexedBytes);
            nextNumber = int(resCount) + 1;
        } else {
            // Shrunk or replaced: what was indexed is no longer the file.
            SqliteStmt drop;
            rc = drop.Prepare(db_.Get(), "DELETE FROM res WHERE thread = ?1");
            if (rc != SQLITE_OK)
                return fail(rc);
            drop.Bind(1, threadId);
            if ((rc = drop.Step()) != SQLITE_DONE)
                return fail(rc);
            stats->reindexed = true;
        }
    } else if (rc == SQLITE_DONE) {
        SqliteStmt add;
        rc = add.Prepare(db_.Get(),
                         "INSERT INTO thread(client, host, board, key) VALUES (?1, ?2, ?3, ?4)");
        if (rc != SQLITE_OK)
            return fail(rc);
        add.Bind(1, ref.client);
        add.Bind(2, ref.host);
        add.Bind(3, ref.board);
        add.Bind(4, ref.key);
        if ((rc = add.Step()) != SQLITE_DONE)
            return fail(rc);
        threadId = sqlite3_last_insert_rowid(db_.Get());
    } else {
        return fail(rc);
    }
    find.Finalize();

    ThreadScan scan;
    ScanStoredThread(text, offset, nextNumber, &scan);
    long long lastSeconds = 0;
    if (!scan.res.empty() && nextNumber > 1) {
        SqliteStmt last;
        if (last.Prepare(db_.Get(), "SELECT max(id) FROM res WHERE thread = ?1") == SQLITE_OK) {
            last.Bind(1, threadId);
            if (last.Step() == SQLITE_ROW)
                lastSeconds = last.Int(0) >> kIdSlotBits;
        }
    }
    SqliteStmt insert;
    if ((rc = insert.Prepare(db_.Get(), kInsertResSql)) != SQLITE_OK)
        return fail(rc);
    if ((rc = InsertResRows(&insert, threadId, ref, scan, &lastSeconds)) != SQLITE_DONE)
        return fail(rc);
    insert.Finalize();

    SqliteStmt update;
    rc = update.Prepare(db_.Get(),
                        "UPDATE thread SET title = CASE WHEN ?2 THEN ?3 ELSE title END,"
                        " res_count = ?4, indexed_bytes = ?5, prefix_hash = ?6, file_size = ?7,"
                        " file_mtime = ?8, last_visit = max(last_visit, ?9) WHERE id = ?1");
    if (rc != SQLITE_OK)
        return fail(rc);
    update.Bind(1, threadId);
    update.Bind(2, (long long)(nextNumber == 1 ? 1 : 0));
    update.Bind(3, scan.title);
    update.Bind(4, (long long)scan.lastNumber);
    update.Bind(5, (long long)scan.endOffset);
    update.Bind(6, (long long)Fnv1a(text.substr(0, scan.endOffset)));
    update.Bind(7, fileSize);
    update.Bind(8, fileMtime);
    update.Bind(9, visitTime);
    if ((rc = update.Step()) != SQLITE_DONE)
        return fail(rc);
    update.Finalize();
    if ((rc = db_.Exec("COMMIT")) != SQLITE_OK)
        return fail(rc);
    stats->added = int(scan.res.size());
    return IndexResult::Ok;
}

IndexResult SearchIndex::RemoveThread(const ThreadRef &ref) {
    if (!db_)
        return IndexResult::Broken;
    int rc = db_.Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return ResultOf(rc);
    SqliteStmt drop;
    rc = drop.Prepare(db_.Get(),
                      "DELETE FROM res WHERE thread IN (SELECT id FROM thread WHERE client = ?1"
                      " AND host = ?2 AND board = ?3 AND key = ?4)");
    if (rc == SQLITE_OK) {
        drop.Bind(1, ref.client);
        drop.Bind(2, ref.host);
        drop.Bind(3, ref.board);
        drop.Bind(4, ref.key);
        rc = drop.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc == SQLITE_OK) {
        rc = drop.Prepare(db_.Get(), "DELETE FROM thread WHERE client = ?1 AND host = ?2"
                                     " AND board = ?3 AND key = ?4");
        if (rc == SQLITE_OK) {
            drop.Bind(1, ref.client);
            drop.Bind(2, ref.host);
            drop.Bind(3, ref.board);
            drop.Bind(4, ref.key);
            rc = drop.Step();
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
    }
    drop.Finalize();
    if (rc == SQLITE_OK)
        rc = db_.Exec("COMMIT");
    if (rc != SQLITE_OK) {
        (void)db_.Exec("ROLLBACK");
        return ResultOf(rc);
    }
    return IndexResult::Ok;
}

bool SearchIndex::RecordedFile(const ThreadRef &ref, long long *size, long long *mtime) {
    SqliteStmt find;
    if (find.Prepare(db_.Get(), "SELECT file_size, file_mtime FROM thread WHERE client = ?1"
                                " AND host = ?2 AND board = ?3 AND key = ?4") != SQLITE_OK)
        return false;
    find.Bind(1, ref.client);
    find.Bind(2, ref.host);
    find.Bind(3, ref.board);
    find.Bind(4, ref.key);
    if (find.Step() != SQLITE_ROW)
        return false;
    *size = find.Int(0);
    *mtime = find.Int(1);
    return true;
}

void SearchIndex::IndexedThreads(std::vector<ThreadRef> *out) {
    out->clear();
    SqliteStmt all;
    if (all.Prepare(db_.Get(), "SELECT client, host, board, key FROM thread") != SQLITE_OK)
        return;
    while (all.Step() == SQLITE_ROW)
        out->push_back(ThreadRef{all.Text(0), all.Text(1), all.Text(2), all.Text(3)});
}

static bool IsDatName(const std::string &name, std::string *key) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dat") != 0)
        return false;
    *key = name.substr(0, name.size() - 4);
    return IsSafeName(*key, kMaxKeyBytes);
}

void ListStoredThreads(const std::string &logPath, std::vector<StoredFile> *out) {
    out->clear();
    std::error_code ec;
    auto folders = [&](const fs::path &p) {
        std::vector<fs::path> v;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->is_directory(e2))
                v.push_back(it->path());
        }
        ec.clear();
        return v;
    };
    for (const fs::path &client : folders(logPath)) {
        const std::string clientName = client.filename().string();
        if (clientName.empty() || clientName[0] == '.')
            continue;
        for (const fs::path &host : folders(client)) {
            const std::string hostName = host.filename().string();
            if (!IsSafeHost(hostName) || !IsBbsHost(hostName))
                continue;
            for (const fs::path &board : folders(host)) {
                const std::string boardName = board.filename().string();
                if (!IsSafeName(boardName, kMaxBoardBytes))
                    continue;
                for (fs::directory_iterator it(board, ec), end; !ec && it != end;
                     it.increment(ec)) {
                    std::string key;
                    if (!IsDatName(it->path().filename().string(), &key))
                        continue;
                    struct stat st {};
                    if (stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                        continue;
                    StoredFile f;
                    f.ref = ThreadRef{clientName, hostName, boardName, key};
                    f.path = it->path().string();
                    f.size = st.st_size;
                    f.mtime = st.st_mtime;
                    out->push_back(std::move(f));
                }
                ec.clear();
            }
        }
    }
    std::sort(out->begin(), out->end(),
              [](const StoredFile &a, const StoredFile &b) { return a.path < b.path; });
}

static void RemoveWithSidecars(const std::string &path) {
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        (void)unlink((path + suffix).c_str());
}

int BuildIndexFile(const std::string &logPath, const std::string &tmpPath, RebuildStats *stats,
                   const std::function<void(long long, long long, long long)> &progress) {
    *stats = RebuildStats{};
    const auto started = std::chrono::steady_clock::now();
    RemoveWithSidecars(tmpPath);
    std::vector<StoredFile> files;
    ListStoredThreads(logPath, &files);

    SqliteDb db;
    int rc = db.Open(tmpPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // A new file that nobody else sees yet needs no journal: a crash leaves a
    // temporary file that the next rebuild throws away.
    if (rc == SQLITE_OK)
        rc = db.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     " PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-131072;"
                     " PRAGMA temp_store=MEMORY;");
    if (rc == SQLITE_OK)
        rc = db.Exec(kTablesSql);
    if (rc == SQLITE_OK)
        rc = db.Exec("BEGIN");
    SqliteStmt addThread, insert;
    if (rc == SQLITE_OK)
        rc = addThread.Prepare(db.Get(),
                               "INSERT INTO thread(client, host, board, key, title, res_count,"
                               " last_visit, indexed_bytes, prefix_hash, file_size, file_mtime)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (rc == SQLITE_OK)
        rc = insert.Prepare(db.Get(), kInsertResSql);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "search: cannot build %s: %s\n", tmpPath.c_str(), db.Error().c_str());
        db.Close();
        RemoveWithSidecars(tmpPath);
        return -1;
    }
    std::string text;
    ThreadScan scan;
    long long done = 0;
    auto lastReport = std::chrono::steady_clock::now();
    for (const StoredFile &f : files) {
        done++;
        if (ReadTextFile(f.path, &text) == -1)
            continue;
        ScanStoredThread(text, 0, 1, &scan);
        addThread.Bind(1, f.ref.client);
        addThread.Bind(2, f.ref.host);
        addThread.Bind(3, f.ref.board);
        addThread.Bind(4, f.ref.key);
        addThread.Bind(5, scan.title);
        addThread.Bind(6, (long long)scan.lastNumber);
        addThread.Bind(7, f.mtime);
        addThread.Bind(8, (long long)scan.endOffset);
        addThread.Bind(9, (long long)Fnv1a(std::string_view(text).substr(0, scan.endOffset)));
        addThread.Bind(10, f.size);
        addThread.Bind(11, f.mtime);
        rc = addThread.Step();
        addThread.Reset();
        long long lastSeconds = 0;
        if (rc == SQLITE_DONE)
            rc = InsertResRows(&insert, sqlite3_last_insert_rowid(db.Get()), f.ref, scan,
                               &lastSeconds);
        if (rc != SQLITE_DONE)
            break;
        stats->threads++;
        stats->res += (long long)scan.res.size();
        auto now = std::chrono::steady_clock::now();
        if (progress && now - lastReport >= std::chrono::seconds(1)) {
            lastReport = now;
            progress(done, (long long)files.size(), stats->res);
        }
    }
    addThread.Finalize();
    insert.Finalize();
    if (rc == SQLITE_DONE || files.empty())
        rc = db.Exec("INSERT INTO res_fts(res_fts) VALUES ('rebuild')");
    if (rc == SQLITE_OK)
        rc = db.Exec(kTriggersSql);
    if (rc == SQLITE_OK) {
        std::string v = "INSERT INTO schema_version VALUES (" +
                        std::to_string(kSearchSchemaVersion) + "); COMMIT;";
        rc = db.Exec(v.c_str());
    }
    if (rc == SQLITE_OK)
        rc = db.Exec("PRAGMA locking_mode=NORMAL; PRAGMA journal_mode=WAL;");
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "search: cannot build %s: %s\n", tmpPath.c_str(), db.Error().c_str());
        db.Close();
        RemoveWithSidecars(tmpPath);
        return -1;
    }
    db.Close();
    if (progress)
        progress(done, (long long)files.size(), stats->res);
    stats->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return 0;
}

int ReplaceIndexFile(const std::string &tmpPath, const std::string &path) {
    std::unique_lock<std::shared_mutex> lock(gIndexSwapLock);
    // The old file's WAL must not be read as if it belonged to the new one.
    (void)unlink((path + "-wal").c_str());
    (void)unlink((path + "-shm").c_str());
    (void)unlink((tmpPath + "-wal").c_str());
    (void)unlink((tmpPath + "-shm").c_str());
    if (rename(tmpPath.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "search: cannot put the rebuilt index in place at %s\n", path.c_str());
        RemoveWithSidecars(tmpPath);
        return -1;
    }
    return 0;
}

// Number of characters of a UTF-8 text.
static size_t Utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            n++;
    return n;
}

void SplitSearchTerms(std::string_view words, std::vector<std::string> *terms) {
    terms->clear();
    static constexpr std::string_view kIdeographicSpace = "\xe3\x80\x80";
    static constexpr size_t kMaxTerms = 8, kMaxTermBytes = 64;
    std::string cur;
    auto flush = [&]() {
        if (!cur.empty() && terms->size() < kMaxTerms) {
            if (cur.size() > kMaxTermBytes) {
                size_t cut = kMaxTermBytes;
                while (cut > 0 && (static_cast<unsigned char>(cur[cut]) & 0xC0) == 0x80)
                    cut--;
                cur.resize(cut);
            }
            terms->push_back(cur);
        }
        cur.clear();
    };
    for (size_t i = 0; i < words.size();) {
        if (words[i] == ' ' || words[i] == '\t' || words[i] == '\r' || words[i] == '\n') {
            flush();
            i++;
        } else if (words.substr(i, 3) == kIdeographicSpace) {
            flush();
            i += 3;
        } else {
            cur.push_back(words[i]);
            i++;
        }
    }
    flush();
}

// A day as typed ("2009-05-01", "2009/5/1") as yyyymmdd, 0 when it is none.
static long long DayNumber(std::string_view s) {
    long long parts[3] = {0, 0, 0};
    int n = 0;
    bool digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (n > 2)
                return 0;
            parts[n] = parts[n] * 10 + (c - '0');
            if (parts[n] > 9999)
                return 0;
            digit = true;
        } else if ((c == '-' || c == '/' || c == '.') && digit) {
            n++;
            digit = false;
        } else if (c != ' ') {
            return 0;
        }
    }
    if (n != 2 || !digit || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31)
        return 0;
    return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

bool HasSearch(const SearchQuery &query) {
    std::vector<std::string> terms;
    SplitSearchTerms(query.words, &terms);
    return !terms.empty() || !query.board.empty() || !query.id.empty() || !query.name.empty() ||
           DayNumber(query.from) != 0 || DayNumber(query.to) != 0;
}

static std::string LikePattern(std::string_view term) {
    std::string p = "%";
    for (char c : term) {
        if (c == '%' || c == '_' || c == '\\')
            p.push_back('\\');
        p.push_back(c);
    }
    p.push_back('%');
    return p;
}

void SearchArchive(const std::string &indexPath, const SearchQuery &query, SearchResults *out) {
    *out = SearchResults{};
    std::vector<std::string> terms;
    SplitSearchTerms(query.words, &terms);
    bool fallback = false;
    for (const std::string &t : terms)
        if (Utf8Length(t) < 3)
            fallback = true;
    out->usedFallback = fallback;

    std::shared_lock<std::shared_mutex> lock(gIndexSwapLock);
    struct stat fileStat {};
    if (stat(indexPath.c_str(), &fileStat) != 0 || fileStat.st_size == 0) {
        out->status = 1;
        return;
    }
    SqliteDb db;
    if (db.Open(indexPath, SQLITE_OPEN_READWRITE) != SQLITE_OK) {
        out->status = -1;
        return;
    }

    std::string sql = "SELECT t.client, t.host, t.board, t.key, t.title, r.no, r.name, r.uid,"
                      " r.date, r.text FROM ";
    std::vector<std::string> binds;
    std::string where;
    auto addWhere = [&](const std::string &cond) {
        where += (where.empty() ? " WHERE " : " AND ") + cond;
    };
    std::string order;
    if (!terms.empty() && !fallback) {
        sql += "res_fts f JOIN res r ON r.id = f.rowid JOIN thread t ON t.id = r.thread";
        std::string match;
        for (const std::string &t : terms) {
            if (!match.empty())
                match += " ";
            match += "\"";
            for (char c : t) {
                if (c == '"')
                    match += "\"";
                match += c;
            }
            match += "\"";
        }
        binds.push_back(match);
        addWhere("res_fts MATCH ?" + std::to_string(binds.size()));
        order = " ORDER BY f.rowid DESC";
    } else {
        sql += "res r JOIN thread t ON t.id = r.thread";
        for (const std::string &t : terms) {
            binds.push_back(LikePattern(t));
            const std::string n = std::to_string(binds.size());
            addWhere("(r.text LIKE ?" + n + " ESCAPE '\\' OR r.title LIKE ?" + n + " ESCAPE '\\')");
        }
        order = " ORDER BY r.id DESC";
    }
    if (!query.board.empty()) {
        binds.push_back(query.board);
        addWhere("t.board = ?" + std::to_string(binds.size()));
    }
    if (!query.id.empty()) {
        binds.push_back(query.id);
        addWhere("r.uid = ?" + std::to_string(binds.size()));
    }
    if (!query.name.empty()) {
        binds.push_back(LikePattern(query.name));
        addWhere("r.name LIKE ?" + std::to_string(binds.size()) + " ESCAPE '\\'");
    }
    if (!query.client.empty()) {
        binds.push_back(query.client);
        addWhere("t.client = ?" + std::to_string(binds.size()));
    }
    const long long fromDay = DayNumber(query.from), toDay = DayNumber(query.to);
    if (fromDay != 0)
        addWhere("r.posted >= " + std::to_string(fromDay * 1000000));
    if (toDay != 0)
        addWhere("r.posted <= " + std::to_string(toDay * 1000000 + 235959));
    const int page = std::clamp(query.page, 1, 100000);
    sql += where + order + " LIMIT " + std::to_string(kHitsPerPage + 1) + " OFFSET " +
           std::to_string((long long)(page - 1) * kHitsPerPage);

    SqliteStmt st;
    int rc = st.Prepare(db.Get(), sql);
    if (rc != SQLITE_OK) {
        // An index without our tables (just made, not built yet) is not ready.
        out->status =
            (rc & 0xFF) == SQLITE_ERROR ? 1 : (ResultOf(rc) == IndexResult::Busy ? 1 : -1);
        return;
    }
    for (size_t i = 0; i < binds.size(); i++)
        st.Bind(int(i + 1), binds[i]);
    for (;;) {
        rc = st.Step();
        if (rc != SQLITE_ROW)
            break;
        if ((int)out->hits.size() == kHitsPerPage) {
            out->more = true;
            break;
        }
        SearchHit h;
        h.client = st.Text(0);
        h.host = st.Text(1);
        h.board = st.Text(2);
        h.key = st.Text(3);
        h.title = st.Text(4);
        h.number = int(st.Int(5));
        h.name = st.Text(6);
        h.id = st.Text(7);
        h.date = st.Text(8);
        h.text = st.Text(9);
        out->hits.push_back(std::move(h));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        out->hits.clear();
        out->more = false;
        out->status = ResultOf(rc) == IndexResult::Busy ? 1 : -1;
    }
}
