// The search index on SQLite; see search_index.h.
#include "search/search_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "archive/text_charset.h"
#include "archive/url_model.h"
#include "base/diagnostics.h"
#include "base/text_file.h"
#include "search/plain_text.h"

namespace fs = std::filesystem;

// Held shared by every search while it reads the index, and alone while
// rebuilt files take the old ones' place.
static std::shared_mutex gIndexSwapLock;

// The main file: the version (with the id of the build its shards belong
// to), the threads and the res with their text.
static constexpr const char* kMainSql =
    "CREATE TABLE schema_version(version INTEGER NOT NULL, build INTEGER NOT NULL);"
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
    "CREATE INDEX res_thread ON res(thread, no);";
// A shard: the trigram index of the text and title of its threads' res
// (contentless: the text lives in the main file), and the build it belongs to.
static constexpr const char* kShardSql =
    "CREATE TABLE shard_info(build INTEGER NOT NULL);"
    "CREATE VIRTUAL TABLE res_fts USING fts5(text, title, content='', tokenize='trigram');";

// The seconds of a four-digit year need at most 38 bits, so with 20 slot bits an id stays below
// 2^58 and fits a signed SQLite integer. UpdateThread shifts by the same count to get the time
// back out of a stored id, so another value needs a rebuilt index.
static constexpr int kIdSlotBits = 20;
// How many neighbouring ids InsertResRows tries for one res. When all are taken, the constraint
// error goes back to the caller and ends the whole write.
static constexpr int kMaxSlotProbes = 256;

std::string IndexPath(std::string_view logPath) {
    std::string p(logPath);
    p += "/";
    p += kIndexFileName;
    return p;
}

// Appends to the full path of the main file, so "x.db" has "x.db.fts0", "x.db.fts1" and so on. A
// rebuild passes its temporary path through here too, and its shards then lie beside its own main
// file.
std::string ShardPath(std::string_view indexPath, int k) {
    return std::string(indexPath) + ".fts" + std::to_string(k);
}

// All res of a thread live in one shard, so an update or a removal writes one full-text table.
// Inserting and deleting must agree on this choice, so another shard count would look for stored
// rows in the wrong file.
static int ShardOf(long long threadId) { return int(threadId % kIndexShards); }

// Passing the hash of one piece as `h` continues it: hashing "b" from the hash of "a" equals
// hashing "ab". The results are stored as prefix_hash, so a change to either constant makes each
// stored thread look replaced and be indexed anew.
static unsigned long long Fnv1a(std::string_view bytes,
                                unsigned long long h = 1469598103934665603ULL) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// The low byte of an extended SQLite code is its primary code, so SQLITE_BUSY_SNAPSHOT also counts
// as Busy. Any other code becomes Broken; callers must sort out success before they come here.
static IndexResult ResultOf(int rc) {
    int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return IndexResult::Busy;
    return IndexResult::Broken;
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
static long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is taken to start in March, which puts the leap day at its end; January and
    // February belong to the year before. 2009-05-01 gives era 5, yoe 9, doy 61 and doe 3348, so 5
    // * 146097 + 3348 - 719468 = 14365 days.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

// Takes the yyyymmddhhmmss number apart from the right: 20090501123456 is day 14365 plus 45296
// seconds, so 1241181296. The clock is used as written, with no time zone applied. A missing date
// and one before 1970 both give 0, which InsertResRows reads as "no time".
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
    // Nine or ten digits cover times from 1973 on, and ten digits cannot overflow the sum below. A
    // key of another length or with another character gives 0.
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

// One res row for the full-text index.
struct FtsRow {
    // The id the res row got in the main file; it is also the rowid in the shard, which is how a
    // full-text hit finds its res.
    long long id;
    std::string text;
    std::string title;
    // True for res 1 only. It keeps an empty title of res 1 apart from no title at all, which is
    // stored as NULL.
    bool hasTitle;
};

// Inserts the res of one thread into the main file with ids after their
// dates, and hands each to `fts`. *lastSeconds carries the time of the res
// before, for res without a readable date.
template <class Fts>
static int InsertResRows(SqliteStmt* insert, long long threadId, const ThreadRef& ref,
                         ThreadScan* scan, long long* lastSeconds, Fts fts) {
    // The four names go into the hash, not the thread's row id, so a res starts at the same slot
    // when a rebuild gives its thread another row id.
    const unsigned long long refHash =
        Fnv1a(ref.key, Fnv1a(ref.board, Fnv1a(ref.host, Fnv1a(ref.client))));
    for (IndexedRes& r : scan->res) {
        // The time comes from the first source that has one: the res's own date, the res before
        // it, the thread key. If none has, it is 0 and the res sorts as the oldest.
        long long secs = SortKeySeconds(r.posted);
        if (secs == 0)
            secs = *lastSeconds;
        if (secs == 0)
            secs = KeySeconds(ref.key);
        *lastSeconds = secs;
        // Seconds go above the slot bits, so a later second always gives a larger id. The slot is
        // hashed from thread and number to spread res of the same second; within one second the
        // order therefore follows the hash and not the res number.
        long long id =
            (secs << kIdSlotBits) |
            (long long)(Fnv1a(std::to_string(r.number), refHash) & ((1ULL << kIdSlotBits) - 1));
        int rc = SQLITE_OK;
        // On a taken id the next one is tried. Running over the top slot carries into the next
        // second, and since there are far fewer probes than slots, a res moves by one second at
        // most.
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
                insert->Bind(9, scan->title);
            else
                insert->BindNull(9);
            rc = insert->Step();
            insert->Reset();
            // Only a constraint error leads to another probe. Success and any other error leave
            // the loop, with `id` still at the value just tried, which is the one the full-text
            // row must carry.
            if ((rc & 0xFF) != SQLITE_CONSTRAINT)
                break;
        }
        if (rc != SQLITE_DONE)
            return rc;
        // The text may be moved away only now that the main file has its copy. Both copies must be
        // equal, because DropThreadRes later feeds the stored text back to the shard to remove the
        // row.
        rc = fts(FtsRow{id, std::move(r.text), r.number == 1 ? scan->title : std::string(),
                        r.number == 1});
        if (rc != SQLITE_DONE)
            return rc;
    }
    return SQLITE_DONE;
}

static constexpr std::string_view kInsertResSql =
    "INSERT INTO res(id, thread, no, name, uid, date, posted, text, title)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Returns SQLITE_DONE on success. UpdateThread and ShardBuilder both use it, so their INSERT
// statements must keep the order rowid, text, title. A NULL title here matches the NULL in the res
// table.
static int BindFtsRow(SqliteStmt* st, const FtsRow& row) {
    st->Bind(1, row.id);
    st->Bind(2, row.text);
    if (row.hasTitle)
        st->Bind(3, row.title);
    else
        st->BindNull(3);
    int rc = st->Step();
    st->Reset();
    return rc;
}

// Attaches the shards of the index at `path` as fts0, fts1, ... Returns an
// SQLite code.
static int AttachShards(SqliteDb* db, const std::string& path) {
    // The names fts0, fts1, ... are used by the SQL of Open, DropThreadRes and SearchArchive.
    // SQLite by default allows ten attached databases on a connection, which limits the shard
    // count. After a failure the earlier shards stay attached until the connection closes.
    for (int k = 0; k < kIndexShards; k++) {
        SqliteStmt attach;
        int rc = attach.Prepare(db->Get(), "ATTACH DATABASE ?1 AS fts" + std::to_string(k));
        if (rc != SQLITE_OK)
            return rc;
        attach.Bind(1, ShardPath(path, k));
        rc = attach.Step();
        if (rc != SQLITE_DONE)
            return rc;
    }
    return SQLITE_OK;
}

// Ties a main file to its shards; only equality matters. The mask keeps the number positive, so it
// can be written into the SQL as plain digits and read back unchanged.
static long long NewBuildId() {
    std::random_device rd;
    return (long long)(((unsigned long long)rd() << 31) ^ rd()) & 0x7FFFFFFFFFFFLL;
}

// The empty suffix is the file itself. The sidecars must go with it, since SQLite would take a
// leftover journal or WAL as belonging to a new file of the same name. Files that do not exist are
// passed over.
static void RemoveWithSidecars(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        (void)unlink((path + suffix).c_str());
}

// Returns 0 for an existing index opened with its shards, 1 for one just created or of another
// schema, and -1 when a file cannot be opened or a shard does not match. The main file is settled
// first, because its build id is what the shards are checked against.
int SearchIndex::Open(const std::string& path) {
    Close();
    for (int k = 0; k < kIndexShards; k++)
        ftsInsert_[k].Finalize();
    if (db_.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK)
        return -1;
    // With WAL a search can read while UpdateThread writes. Under NORMAL a power cut may lose the
    // latest commits but leaves the file consistent.
    int rc = db_.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    if (rc != SQLITE_OK) {
        Close();
        return -1;
    }
    long long build = 0;
    SqliteStmt version;
    rc = version.Prepare(db_.Get(), "SELECT version, build FROM schema_version");
    if (rc == SQLITE_OK) {
        rc = version.Step();
        if (rc != SQLITE_ROW) {
            Close();
            return rc == SQLITE_DONE ? 1 : -1;
        }
        if (version.Int(0) != kSearchSchemaVersion)
            return 1;
        build = version.Int(1);
    } else {
        // No version table: an empty file is a new index; anything else is
        // not ours, or of a schema before the version table.
        SqliteStmt tables;
        if (tables.Prepare(db_.Get(), "SELECT count(*) FROM sqlite_master") != SQLITE_OK ||
            tables.Step() != SQLITE_ROW) {
            Close();
            return -1;
        }
        if (tables.Int(0) != 0)
            return 1;
        // The same id goes into the main file and into each new shard. The main file is committed
        // first, so if making a shard fails, the next Open finds a build without its shards and
        // returns -1.
        build = NewBuildId();
        std::string sql = std::string(kMainSql) + "INSERT INTO schema_version VALUES (" +
                          std::to_string(kSearchSchemaVersion) + ", " + std::to_string(build) +
                          ");";
        if (db_.Exec(sql.c_str()) != SQLITE_OK) {
            Close();
            return -1;
        }
        for (int k = 0; k < kIndexShards; k++) {
            // Shards left from an earlier index at this path already have the tables, and CREATE
            // would fail on them.
            RemoveWithSidecars(ShardPath(path, k));
            SqliteDb shard;
            std::string shardSql = std::string(kShardSql) + "INSERT INTO shard_info VALUES (" +
                                   std::to_string(build) + "); PRAGMA journal_mode=WAL;";
            if (shard.Open(ShardPath(path, k), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) !=
                    SQLITE_OK ||
                shard.Exec(shardSql.c_str()) != SQLITE_OK) {
                Close();
                return -1;
            }
        }
        rc = 1;
    }
    version.Finalize();
    // Shards of another build (a rebuild cut short while its files were
    // renamed) make the index broken.
    if (AttachShards(&db_, path) != SQLITE_OK) {
        Close();
        return -1;
    }
    for (int k = 0; k < kIndexShards; k++) {
        const std::string n = "fts" + std::to_string(k);
        SqliteStmt check;
        // Under SQLITE_OPEN_CREATE a missing shard is attached as an empty file rather than
        // refused. It has no shard_info table, so this query catches it along with a shard of
        // another build.
        if (check.Prepare(db_.Get(), "SELECT build FROM " + n + ".shard_info") != SQLITE_OK ||
            check.Step() != SQLITE_ROW || check.Int(0) != build) {
            Close();
            return -1;
        }
        // SQLite does not change the journal mode of a database while a statement is still reading
        // it.
        check.Finalize();
        const std::string pragmas =
            "PRAGMA " + n + ".journal_mode=WAL; PRAGMA " + n + ".synchronous=NORMAL;";
        // One insert statement for each shard is prepared here and kept until Close, so
        // UpdateThread does not prepare it again for each thread.
        if (db_.Exec(pragmas.c_str()) != SQLITE_OK ||
            ftsInsert_[k].Prepare(
                db_.Get(), "INSERT INTO " + n +
                               ".res_fts(rowid, text, title) VALUES (?1, ?2, ?3)") != SQLITE_OK) {
            Close();
            return -1;
        }
    }
    // For an existing index rc still holds SQLITE_ROW (100) from the version query; only the
    // branch that made a new index sets it to 1.
    return rc == 1 ? 1 : 0;
}

// The statements go first: SQLite does not fully close a connection while prepared statements of
// it remain.
void SearchIndex::Close() {
    for (int k = 0; k < kIndexShards; k++)
        ftsInsert_[k].Finalize();
    db_.Close();
}

// Takes the res of the thread out of its shard and out of the main file.
static int DropThreadRes(SqliteDb* db, long long threadId) {
    const std::string n = "fts" + std::to_string(ShardOf(threadId));
    SqliteStmt drop;
    // A contentless FTS5 table keeps no text, so its 'delete' command must be given exactly the
    // text and title that were indexed. They are read from res, so this has to run before the rows
    // there are deleted. Callers hold the transaction that joins the two steps.
    int rc =
        drop.Prepare(db->Get(), "INSERT INTO " + n +
                                    ".res_fts(res_fts, rowid, text, title)"
                                    " SELECT 'delete', id, text, title FROM res WHERE thread = ?1");
    if (rc != SQLITE_OK)
        return rc;
    drop.Bind(1, threadId);
    if ((rc = drop.Step()) != SQLITE_DONE)
        return rc;
    rc = drop.Prepare(db->Get(), "DELETE FROM res WHERE thread = ?1");
    if (rc != SQLITE_OK)
        return rc;
    drop.Bind(1, threadId);
    rc = drop.Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

IndexResult SearchIndex::UpdateThread(const ThreadRef& ref, std::string_view text,
                                      long long visitTime, long long fileSize, long long fileMtime,
                                      UpdateStats* stats) {
    *stats = UpdateStats{};
    if (!db_)
        return IndexResult::Broken;
    // Takes the write lock at the start, so the thread row read below cannot change before it is
    // written back. A second writer is turned away here as Busy, with nothing to roll back yet.
    int rc = db_.Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return ResultOf(rc);
    // The code is passed by value, so the rollback cannot change what is reported.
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
    // Where reading starts for a new thread, and again after a mismatch below: byte 0, res 1.
    size_t offset = 0;
    int nextNumber = 1;
    if (rc == SQLITE_ROW) {
        threadId = find.Int(0);
        const long long resCount = find.Int(1);
        const long long indexedBytes = find.Int(2);
        // SQLite integers are signed, so the hash is stored through a signed cast and comes back
        // here bit for bit.
        const unsigned long long hash = (unsigned long long)find.Int(3);
        // A thread file normally only grows, so matching old bytes mean only the end is new. With
        // 5000 bytes and 20 res recorded and a file of 5600 bytes, the first 5000 are hashed; if
        // they match, reading goes on at byte 5000 with res 21. The size test must come first, or
        // a shrunk file would be hashed over fewer bytes than recorded.
        if (indexedBytes >= 0 && (size_t)indexedBytes <= text.size() &&
            Fnv1a(text.substr(0, size_t(indexedBytes))) == hash) {
            offset = size_t(indexedBytes);
            nextNumber = int(resCount) + 1;
        } else {
            // Shrunk or replaced: what was indexed is no longer the file.
            if ((rc = DropThreadRes(&db_, threadId)) != SQLITE_OK)
                return fail(rc);
            // The thread row stays, and with it the id, the shard and the last visit; only its res
            // are written anew.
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
        // Must be read before any res is inserted, since each insert on this connection replaces
        // the value.
        threadId = sqlite3_last_insert_rowid(db_.Get());
    } else {
        return fail(rc);
    }
    find.Finalize();

    ThreadScan scan;
    // The charset is judged from the whole text even when only the end is new, because a short new
    // end may hold nothing but ASCII.
    ScanStoredThread(text, offset, nextNumber, &scan, DatIsUtf8(HeaderList{}, "", "", text) == 1);
    long long lastSeconds = 0;
    // When res are appended, the first new one may have no readable date. The time of the last
    // stored res is then taken from its id. If this query fails, lastSeconds stays 0 and the
    // thread key serves instead, so that is no reason to give up the update.
    if (!scan.res.empty() && nextNumber > 1) {
        // By the (thread, no) index: max(id) alone would walk the ids backwards.
        SqliteStmt last;
        if (last.Prepare(db_.Get(), "SELECT id FROM res WHERE thread = ?1 ORDER BY no DESC"
                                    " LIMIT 1") == SQLITE_OK) {
            last.Bind(1, threadId);
            if (last.Step() == SQLITE_ROW)
                lastSeconds = last.Int(0) >> kIdSlotBits;
        }
    }
    SqliteStmt insert;
    if ((rc = insert.Prepare(db_.Get(), kInsertResSql)) != SQLITE_OK)
        return fail(rc);
    const size_t endOffset = scan.endOffset;
    const int lastNumber = scan.lastNumber;
    const size_t added = scan.res.size();
    SqliteStmt* fts = &ftsInsert_[ShardOf(threadId)];
    rc = InsertResRows(&insert, threadId, ref, &scan, &lastSeconds,
                       [fts](const FtsRow& row) { return BindFtsRow(fts, row); });
    if (rc != SQLITE_DONE)
        return fail(rc);
    insert.Finalize();

    SqliteStmt update;
    // A scan that starts after res 1 has no title, so ?2 lets the title change only on a scan from
    // the start. max() keeps an older visit time from replacing a newer one.
    rc = update.Prepare(db_.Get(),
                        "UPDATE thread SET title = CASE WHEN ?2 THEN ?3 ELSE title END,"
                        " res_count = ?4, indexed_bytes = ?5, prefix_hash = ?6, file_size = ?7,"
                        " file_mtime = ?8, last_visit = max(last_visit, ?9) WHERE id = ?1");
    if (rc != SQLITE_OK)
        return fail(rc);
    update.Bind(1, threadId);
    update.Bind(2, (long long)(nextNumber == 1 ? 1 : 0));
    update.Bind(3, scan.title);
    update.Bind(4, (long long)lastNumber);
    update.Bind(5, (long long)endOffset);
    // Covers only the bytes up to the last complete line. An unfinished line stays out of the hash
    // and is read once its LF has arrived.
    update.Bind(6, (long long)Fnv1a(text.substr(0, endOffset)));
    update.Bind(7, fileSize);
    update.Bind(8, fileMtime);
    update.Bind(9, visitTime);
    if ((rc = update.Step()) != SQLITE_DONE)
        return fail(rc);
    update.Finalize();
    if ((rc = db_.Exec("COMMIT")) != SQLITE_OK)
        return fail(rc);
    // Set only after the commit, so a failed update reports no added res.
    stats->added = int(added);
    return IndexResult::Ok;
}

// Removes the res from shard and main file, then the thread row, in one transaction. An unknown
// thread is no error: the transaction commits empty and the result is Ok.
IndexResult SearchIndex::RemoveThread(const ThreadRef& ref) {
    if (!db_)
        return IndexResult::Broken;
    int rc = db_.Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return ResultOf(rc);
    SqliteStmt find;
    rc = find.Prepare(db_.Get(), "SELECT id FROM thread WHERE client = ?1 AND host = ?2"
                                 " AND board = ?3 AND key = ?4");
    if (rc == SQLITE_OK) {
        find.Bind(1, ref.client);
        find.Bind(2, ref.host);
        find.Bind(3, ref.board);
        find.Bind(4, ref.key);
        rc = find.Step();
        if (rc == SQLITE_ROW) {
            const long long threadId = find.Int(0);
            find.Finalize();
            // The res go before the thread row. The id picks the shard, and the stored text is
            // needed to clean it.
            rc = DropThreadRes(&db_, threadId);
            if (rc == SQLITE_OK) {
                SqliteStmt drop;
                rc = drop.Prepare(db_.Get(), "DELETE FROM thread WHERE id = ?1");
                if (rc == SQLITE_OK) {
                    drop.Bind(1, threadId);
                    rc = drop.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
                }
            }
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
        }
    }
    find.Finalize();
    if (rc == SQLITE_OK)
        rc = db_.Exec("COMMIT");
    if (rc != SQLITE_OK) {
        (void)db_.Exec("ROLLBACK");
        return ResultOf(rc);
    }
    return IndexResult::Ok;
}

// Gives the size and time recorded when the thread was last written. False means the thread is
// unknown or the query failed; the outputs are then untouched.
bool SearchIndex::RecordedFile(const ThreadRef& ref, long long* size, long long* mtime) {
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

void SearchIndex::IndexedThreads(std::vector<ThreadRef>* out) {
    out->clear();
    SqliteStmt all;
    if (all.Prepare(db_.Get(), "SELECT client, host, board, key FROM thread") != SQLITE_OK)
        return;
    while (all.Step() == SQLITE_ROW)
        out->push_back(ThreadRef{all.Text(0), all.Text(1), all.Text(2), all.Text(3)});
}

// "1241136000.dat" gives the key "1241136000"; ".dat" alone is refused because nothing is left for
// the key. *key is set even when the name check then returns false, so use it only on true.
static bool IsDatName(const std::string& name, std::string* key) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dat") != 0)
        return false;
    *key = name.substr(0, name.size() - 4);
    return IsSafeName(*key, kMaxKeyBytes);
}

// Walks client/host/board/key.dat below logPath. Folders and files whose names do not pass the
// checks are left out, so each ThreadRef built here has passed them.
void ListStoredThreads(const std::string& logPath, std::vector<StoredFile>* out) {
    out->clear();
    std::error_code ec;
    // Reads a whole folder level before going deeper. An unreadable folder gives what was read up
    // to the error, and clearing ec lets its neighbours still be visited.
    auto folders = [&](const fs::path& p) {
        std::vector<fs::path> v;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            // An error code of its own: an entry that cannot be examined is skipped, whereas an
            // error in ec would end the loop over the folder.
            std::error_code e2;
            if (it->is_directory(e2))
                v.push_back(it->path());
        }
        ec.clear();
        return v;
    };
    for (const fs::path& client : folders(logPath)) {
        const std::string clientName = client.filename().string();
        if (clientName.empty() || clientName[0] == '.')
            continue;
        for (const fs::path& host : folders(client)) {
            const std::string hostName = host.filename().string();
            if (!IsSafeHost(hostName) || !IsBbsHost(hostName))
                continue;
            for (const fs::path& board : folders(host)) {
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
    // Directories are read in no fixed order; sorting by path makes the list the same for the same
    // files.
    std::sort(out->begin(), out->end(),
              [](const StoredFile& a, const StoredFile& b) { return a.path < b.path; });
}

namespace {

// Opens a new file of a rebuild, creates its tables and begins its one
// transaction. New files that nobody else sees yet need no journal: a crash
// leaves temporary files that the next rebuild throws away.
int OpenBuildFile(SqliteDb* db, const std::string& path, const char* schemaSql) {
    // A negative cache_size counts KiB, so the cache is 64 MiB. With the journal off a rollback
    // cannot restore anything: after an error the file can only be deleted. The BEGIN is matched
    // by the COMMIT in ShardBuilder::Run or BuildIndexFile.
    int rc = db->Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (rc == SQLITE_OK)
        rc = db->Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                      " PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-65536;");
    if (rc == SQLITE_OK)
        rc = db->Exec(schemaSql);
    if (rc == SQLITE_OK)
        rc = db->Exec("BEGIN");
    return rc;
}

// The builder of one shard file: its own thread and connection, fed rows
// through a bounded queue, so the shards tokenize at once. Without a thread
// of its own (`ownThread` false: nothing to tokenize, an empty archive) it
// makes its file in Finish, on the caller's thread: a new thread would only
// leave an allocator arena behind.
class ShardBuilder {
  public:
    ShardBuilder(std::string path, long long build, bool ownThread = true)
        : path_(std::move(path)), build_(build) {
        // The thread starts in the body, not in the initializer list: Run uses the mutex, queue
        // and flags, which are declared after worker_ and would not exist yet.
        if (ownThread)
            worker_ = std::thread([this] { Run(); });
        else
            pending_ = true;
    }
    // Finish may run twice, since after the first call there is no thread to join and nothing
    // pending. Destroying a builder therefore waits for its thread, and its file can be deleted
    // afterwards.
    ~ShardBuilder() { Finish(); }
    // Queues a batch; waits while the queue is full. False once the shard failed.
    bool Push(std::vector<FtsRow>&& batch) {
        std::unique_lock<std::mutex> lock(mu_);
        // Holding back the feeder bounds memory: 16 batches of 2000 rows are at most 32000 waiting
        // rows for each shard. The test of failed_ lets a waiting feeder go when the shard gives
        // up.
        cv_.wait(lock, [this] { return queue_.size() < kMaxBatches || failed_; });
        if (failed_)
            return false;
        queue_.push_back(std::move(batch));
        cv_.notify_all();
        return true;
    }
    // Ends the input and waits for the file. Returns 0 or -1.
    int Finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        // The feeder and the worker wait on the same condition variable, so notify_all is used to
        // be sure the right one wakes.
        cv_.notify_all();
        if (worker_.joinable())
            worker_.join();
        if (pending_) {
            pending_ = false;
            Run();
        }
        // No lock is needed here: the worker has been joined, or Run was called on this thread.
        return failed_ ? -1 : 0;
    }
    std::string Error() {
        std::lock_guard<std::mutex> lock(mu_);
        return error_;
    }

  private:
    static constexpr size_t kMaxBatches = 16;

    // The notify wakes a feeder that waits in Push for room in the queue.
    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        error_ = what;
        cv_.notify_all();
    }

    void Run() {
        SqliteDb db;
        int rc = OpenBuildFile(&db, path_, kShardSql);
        SqliteStmt insert;
        if (rc == SQLITE_OK)
            rc = insert.Prepare(db.Get(),
                                "INSERT INTO res_fts(rowid, text, title) VALUES (?1, ?2, ?3)");
        for (;;) {
            std::vector<FtsRow> batch;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty() || done_; });
                // An empty queue after the wait means done_ is set. Batches still queued when
                // Finish is called are therefore written before the loop ends.
                if (queue_.empty())
                    break;
                batch = std::move(queue_.front());
                queue_.pop_front();
                cv_.notify_all();
            }
            if (rc != SQLITE_OK)
                continue;  // failed: keep draining so the feeder never waits forever
            for (const FtsRow& row : batch)
                if (BindFtsRow(&insert, row) != SQLITE_DONE) {
                    rc = SQLITE_ERROR;
                    break;
                }
            if (rc != SQLITE_OK)
                Fail(db.Error());
        }
        insert.Finalize();
        // One segment: later small writes then merge only with small ones.
        if (rc == SQLITE_OK)
            rc = db.Exec("INSERT INTO res_fts(res_fts) VALUES ('optimize')");
        if (rc == SQLITE_OK) {
            // shard_info joins the rows in the one transaction, so a shard that was not completed
            // has no build to match. The order matters: the journal mode cannot change inside a
            // transaction, and SQLite cannot return to normal locking while in a WAL mode that was
            // entered under exclusive locking.
            std::string sql = "INSERT INTO shard_info VALUES (" + std::to_string(build_) +
                              "); COMMIT; PRAGMA locking_mode=NORMAL; PRAGMA journal_mode=WAL;";
            rc = db.Exec(sql.c_str());
        }
        if (rc != SQLITE_OK)
            Fail(db.Error());
    }

    std::string path_;
    long long build_;
    bool pending_ = false;  // no thread: Run is still to be done by Finish
    std::thread worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<FtsRow>> queue_;
    bool done_ = false;
    bool failed_ = false;
    std::string error_;
};

// One stored thread file read and cut into res by a parse worker.
struct ParsedFile {
    // Points into the vector given to ParsePool, so it is valid only while that vector lives
    // unchanged.
    const StoredFile* file = nullptr;
    bool ok = false;  // it could be read
    ThreadScan scan;
    // Over the first scan.endOffset bytes, the same range UpdateThread hashes, so a later update
    // can go on from a rebuilt entry.
    unsigned long long prefixHash = 0;
};

// Reads and parses the stored thread files on a few threads of its own, so
// the one writer of the main file only writes; the files come out in any order.
class ParsePool {
  public:
    // The file list is kept by reference and must outlive the pool.
    ParsePool(const std::vector<StoredFile>& files, int workers) : files_(files) {
        for (int i = 0; i < workers; i++)
            workers_.emplace_back([this] { Run(); });
    }
    // With stop_ set, workers waiting for room in ready_ wake and leave. This lets the writer give
    // up early without taking the remaining files.
    ~ParsePool() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }
    // The next parsed file; false when every file has come out.
    bool Pop(ParsedFile* out) {
        std::unique_lock<std::mutex> lock(mu_);
        // finished_ counts workers, not files. A worker counts itself only after handing over its
        // last file, so an empty queue with all workers finished means nothing more will come.
        cv_.wait(lock, [this] { return !ready_.empty() || finished_ == workers_.size(); });
        if (ready_.empty())
            return false;
        *out = std::move(ready_.front());
        ready_.pop_front();
        cv_.notify_all();
        return true;
    }

  private:
    static constexpr size_t kMaxReady = 64;

    void Run() {
        std::string text;
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // The index is taken under the lock, so no file is read twice.
                i = next_++;
                if (stop_ || i >= files_.size()) {
                    finished_++;
                    cv_.notify_all();
                    return;
                }
            }
            ParsedFile p;
            p.file = &files_[i];
            // Reading and parsing run without the lock, which is what lets the workers overlap. A
            // file that cannot be read is still handed over with ok false, so the writer's
            // progress count reaches the total.
            p.ok = ReadTextFile(files_[i].path, &text) == 0;
            if (p.ok) {
                ScanStoredThread(text, 0, 1, &p.scan, DatIsUtf8(HeaderList{}, "", "", text) == 1);
                p.prefixHash = Fnv1a(std::string_view(text).substr(0, p.scan.endOffset));
            }
            std::unique_lock<std::mutex> lock(mu_);
            // At most 64 parsed files wait for the writer, which limits how much text is held when
            // parsing is faster than writing.
            cv_.wait(lock, [this] { return ready_.size() < kMaxReady || stop_; });
            if (stop_) {
                finished_++;
                cv_.notify_all();
                return;
            }
            ready_.push_back(std::move(p));
            cv_.notify_all();
        }
    }

    const std::vector<StoredFile>& files_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ParsedFile> ready_;
    size_t next_ = 0;
    size_t finished_ = 0;
    bool stop_ = false;
};

}  // namespace

// Builds a whole index under tmpPath without touching the one in use; ReplaceIndexFile puts it in
// place. ParsePool cuts the files into res, this thread alone writes the main file, and rows go on
// in batches to the ShardBuilder of their thread. Returns 0, or -1 with the temporary files
// removed.
int BuildIndexFile(const std::string& logPath, const std::string& tmpPath, RebuildStats* stats,
                   const std::function<void(long long, long long, long long)>& progress) {
    static constexpr size_t kBatchRows = 2000;
    static constexpr int kParseWorkers = 3;
    *stats = RebuildStats{};
    const auto started = std::chrono::steady_clock::now();
    // Files of a rebuild that was cut short would make the CREATE statements fail.
    RemoveWithSidecars(tmpPath);
    for (int k = 0; k < kIndexShards; k++)
        RemoveWithSidecars(ShardPath(tmpPath, k));
    std::vector<StoredFile> files;
    ListStoredThreads(logPath, &files);
    const long long build = NewBuildId();

    // Deletes the files, so the main connection must be closed and the shard builders ended before
    // it is called.
    auto failed = [&](const std::string& why) {
        LogEvent(LogLevel::Error, "search: cannot build %s: %s", tmpPath.c_str(), why.c_str());
        RemoveWithSidecars(tmpPath);
        for (int k = 0; k < kIndexShards; k++)
            RemoveWithSidecars(ShardPath(tmpPath, k));
        return -1;
    };
    std::vector<std::unique_ptr<ShardBuilder>> shards;
    for (int k = 0; k < kIndexShards; k++)
        shards.push_back(
            std::make_unique<ShardBuilder>(ShardPath(tmpPath, k), build, !files.empty()));
    std::vector<FtsRow> batches[kIndexShards];

    SqliteDb db;
    int rc = OpenBuildFile(&db, tmpPath, kMainSql);
    SqliteStmt addThread, insert;
    if (rc == SQLITE_OK)
        rc = addThread.Prepare(db.Get(),
                               "INSERT INTO thread(client, host, board, key, title, res_count,"
                               " last_visit, indexed_bytes, prefix_hash, file_size, file_mtime)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (rc == SQLITE_OK)
        rc = insert.Prepare(db.Get(), kInsertResSql);
    if (rc != SQLITE_OK) {
        // The message is copied before Close, while the connection that holds it is still open.
        std::string why = db.Error();
        db.Close();
        shards.clear();
        return failed(why);
    }
    long long done = 0;
    bool shardFailed = false;
    auto lastReport = std::chrono::steady_clock::now();
    ParsePool pool(files, kParseWorkers);
    ParsedFile parsed;
    while (pool.Pop(&parsed)) {
        done++;
        if (!parsed.ok)
            continue;
        const StoredFile& f = *parsed.file;
        ThreadScan& scan = parsed.scan;
        addThread.Bind(1, f.ref.client);
        addThread.Bind(2, f.ref.host);
        addThread.Bind(3, f.ref.board);
        addThread.Bind(4, f.ref.key);
        addThread.Bind(5, scan.title);
        addThread.Bind(6, (long long)scan.lastNumber);
        // No visit is known to a rebuild, so the file's modification time stands in as last_visit.
        addThread.Bind(7, f.mtime);
        addThread.Bind(8, (long long)scan.endOffset);
        addThread.Bind(9, (long long)parsed.prefixHash);
        addThread.Bind(10, f.size);
        addThread.Bind(11, f.mtime);
        rc = addThread.Step();
        addThread.Reset();
        long long lastSeconds = 0;
        const size_t count = scan.res.size();
        if (rc == SQLITE_DONE) {
            // In the new table the ids run 1, 2, 3, ..., so successive threads go to successive
            // shards in turn.
            const long long threadId = sqlite3_last_insert_rowid(db.Get());
            const int k = ShardOf(threadId);
            // Rows are gathered and handed over 2000 at a time, so the lock of a shard is not
            // taken for each res. Once a shard has failed, the callback returns an error, which
            // ends the insert and then the loop over files.
            rc = InsertResRows(&insert, threadId, f.ref, &scan, &lastSeconds, [&](FtsRow&& row) {
                batches[k].push_back(std::move(row));
                if (batches[k].size() >= kBatchRows) {
                    if (!shards[size_t(k)]->Push(std::move(batches[k])))
                        shardFailed = true;
                    // A moved-from vector has no promised content, so the batch is set to a fresh
                    // one before more rows are added.
                    batches[k] = {};
                }
                return shardFailed ? SQLITE_ERROR : SQLITE_DONE;
            });
        }
        if (rc != SQLITE_DONE)
            break;
        stats->threads++;
        stats->res += (long long)count;
        auto now = std::chrono::steady_clock::now();
        // Reports go out at least a second apart, on the calling thread, and only after a thread
        // has been written.
        if (progress && now - lastReport >= std::chrono::seconds(1)) {
            lastReport = now;
            progress(done, (long long)files.size(), stats->res);
        }
    }
    addThread.Finalize();
    insert.Finalize();
    if (rc == SQLITE_DONE || files.empty()) {
        // The version row comes last, in the same transaction as the data, with the build id the
        // shards carry.
        std::string v = "INSERT INTO schema_version VALUES (" +
                        std::to_string(kSearchSchemaVersion) + ", " + std::to_string(build) +
                        "); COMMIT; PRAGMA locking_mode=NORMAL; PRAGMA journal_mode=WAL;";
        rc = db.Exec(v.c_str());
    }
    std::string why = rc == SQLITE_OK ? std::string() : db.Error();
    db.Close();
    // Hands over the rows left in part-filled batches and waits for each shard, even after a
    // failure: `failed` must not delete files that a builder still writes. The first error message
    // is the one kept.
    for (int k = 0; k < kIndexShards; k++) {
        if (!batches[k].empty() && !shards[size_t(k)]->Push(std::move(batches[k])))
            shardFailed = true;
        if (shards[size_t(k)]->Finish() != 0) {
            shardFailed = true;
            if (why.empty())
                why = shards[size_t(k)]->Error();
        }
    }
    shards.clear();
    if (rc != SQLITE_OK || shardFailed)
        return failed(why.empty() ? "a shard failed" : why);
    if (progress)
        progress(done, (long long)files.size(), stats->res);
    stats->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return 0;
}

// The lock waits for running searches and holds back new ones. A connection already open on the
// old files is not moved by the rename and goes on with them. Returns 0 or -1.
int ReplaceIndexFile(const std::string& tmpPath, const std::string& path) {
    std::unique_lock<std::shared_mutex> lock(gIndexSwapLock);
    // An old file's WAL must not be read as if it belonged to the new one.
    auto replace = [](const std::string& from, const std::string& to) {
        // The new files lose nothing here: SQLite writes the WAL back into the database when the
        // last connection closes, and the build has closed them.
        for (const char* suffix : {"-wal", "-shm"}) {
            (void)unlink((to + suffix).c_str());
            (void)unlink((from + suffix).c_str());
        }
        return rename(from.c_str(), to.c_str()) == 0;
    };
    bool ok = true;
    // The shards first: until the main file is renamed, an old main file
    // finds shards of another build and counts as broken, never as sound.
    for (int k = 0; k < kIndexShards && ok; k++)
        ok = replace(ShardPath(tmpPath, k), ShardPath(path, k));
    ok = ok && replace(tmpPath, path);
    if (!ok) {
        LogEvent(LogLevel::Error, "search: cannot put the rebuilt index in place at %s",
                 path.c_str());
        // Only what still has its temporary name is removed; shards already renamed stay in place.
        RemoveWithSidecars(tmpPath);
        for (int k = 0; k < kIndexShards; k++)
            RemoveWithSidecars(ShardPath(tmpPath, k));
        return -1;
    }
    return 0;
}

// Number of characters of a UTF-8 text.
static size_t Utf8Length(std::string_view s) {
    // Each character has exactly one byte that is not of the form 10xxxxxx, so those are counted.
    // A three-byte kana counts as 1.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            n++;
    return n;
}

// Splits at ASCII blanks, line ends and the ideographic space. Terms after the eighth are dropped
// without notice.
void SplitSearchTerms(std::string_view words, std::vector<std::string>* terms) {
    terms->clear();
    static constexpr std::string_view kIdeographicSpace = "\xe3\x80\x80";
    static constexpr size_t kMaxTerms = 8, kMaxTermBytes = 64;
    std::string cur;
    auto flush = [&]() {
        if (!cur.empty() && terms->size() < kMaxTerms) {
            if (cur.size() > kMaxTermBytes) {
                // Steps back to the first byte of a character, so the cut never leaves half of
                // one. Of 22 three-byte kana (66 bytes), byte 64 lies inside a character, the cut
                // moves to 63, and 21 kana remain.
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
            // Keeps a fourth number from being written past the end of the array.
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
    // Three numbers are required, so "2009/5/1" gives 20090501 and "2009/5" gives 0. Days up to 31
    // pass in every month, since the result is only compared as a number.
    if (n != 2 || !digit || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31)
        return 0;
    return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

// A client alone is not a search, and neither is a date that DayNumber cannot read.
bool HasSearch(const SearchQuery& query) {
    std::vector<std::string> terms;
    SplitSearchTerms(query.words, &terms);
    return !terms.empty() || !query.board.empty() || !query.id.empty() || !query.name.empty() ||
           DayNumber(query.from) != 0 || DayNumber(query.to) != 0;
}

// Makes a "contains" pattern in which the term's own wildcards stand for themselves: 50%_a becomes
// %50\%\_a%. The query must say ESCAPE '\' for this to work.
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

// The column numbers follow the SELECT list in SearchArchive; the two must change together.
static void ReadHit(const SqliteStmt& st, SearchHit* h) {
    h->client = st.Text(0);
    h->host = st.Text(1);
    h->board = st.Text(2);
    h->key = st.Text(3);
    h->title = st.Text(4);
    h->number = int(st.Int(5));
    h->name = st.Text(6);
    h->id = st.Text(7);
    h->date = st.Text(8);
    h->text = st.Text(9);
}

// Returns 1 for an index that is busy or not ready and -1 for a broken one. SQLite reports a
// missing table as plain SQLITE_ERROR.
static int StatusOf(int rc) {
    // An index without our tables (just made, not built yet) is not ready.
    if ((rc & 0xFF) == SQLITE_ERROR || ResultOf(rc) == IndexResult::Busy)
        return 1;
    return -1;
}

// Finds hits newest first in one of two ways: through the trigram shards, merged by id, or by a
// scan of the res table with LIKE. Both use the same filters and result columns. Errors show only
// in out->status.
void SearchArchive(const std::string& indexPath, const SearchQuery& query, SearchResults* out) {
    *out = SearchResults{};
    std::vector<std::string> terms;
    SplitSearchTerms(query.words, &terms);
    bool fallback = false;
    // The trigram index cannot match fewer than three characters, so one short term sends the
    // whole search to the LIKE scan. Characters count, not bytes: two kana are six bytes and still
    // too short.
    for (const std::string& t : terms)
        if (Utf8Length(t) < 3)
            fallback = true;
    out->usedFallback = fallback;
    const bool fullText = !terms.empty() && !fallback;

    // Declared before the connection and its statements, so it is destroyed after them and the
    // files are closed before a swap can begin.
    std::shared_lock<std::shared_mutex> lock(gIndexSwapLock);
    struct stat fileStat {};
    if (stat(indexPath.c_str(), &fileStat) != 0 || fileStat.st_size == 0) {
        out->status = 1;
        return;
    }
    SqliteDb db;
    // Without the CREATE flag, so a search never makes an index file.
    if (db.Open(indexPath, SQLITE_OPEN_READWRITE) != SQLITE_OK) {
        out->status = -1;
        return;
    }

    // The filters, as conditions on r (res) and t (thread).
    std::vector<std::string> binds;
    std::string where;
    const size_t firstBind = fullText ? 2 : 1;  // ?1 is the res id of a full-text hit
    auto addWhere = [&](const std::string& cond) {
        where += (where.empty() ? " WHERE " : " AND ") + cond;
    };
    // Gives the parameter number of the value pushed last, so each value must be pushed before its
    // condition is written. The first one is ?2 in a full-text search and ?1 otherwise.
    auto bindNumber = [&]() { return "?" + std::to_string(binds.size() - 1 + firstBind); };
    if (fullText) {
        addWhere("r.id = ?1");
    } else {
        // Every term must occur, each in the text or in the title. The title is NULL except for
        // res 1, so elsewhere the text alone decides.
        for (const std::string& t : terms) {
            binds.push_back(LikePattern(t));
            const std::string n = bindNumber();
            addWhere("(r.text LIKE " + n + " ESCAPE '\\' OR r.title LIKE " + n + " ESCAPE '\\')");
        }
    }
    if (!query.board.empty()) {
        binds.push_back(query.board);
        addWhere("t.board = " + bindNumber());
    }
    if (!query.id.empty()) {
        binds.push_back(query.id);
        addWhere("r.uid = " + bindNumber());
    }
    if (!query.name.empty()) {
        binds.push_back(LikePattern(query.name));
        addWhere("r.name LIKE " + bindNumber() + " ESCAPE '\\'");
    }
    if (!query.client.empty()) {
        binds.push_back(query.client);
        addWhere("t.client = " + bindNumber());
    }
    // posted has the form yyyymmddhhmmss, so 2009-05-01 covers 20090501000000 to 20090501235959. A
    // res without a readable date has 0: it fails any "from" but passes a "to" given alone.
    const long long fromDay = DayNumber(query.from), toDay = DayNumber(query.to);
    if (fromDay != 0)
        addWhere("r.posted >= " + std::to_string(fromDay * 1000000));
    if (toDay != 0)
        addWhere("r.posted <= " + std::to_string(toDay * 1000000 + 235959));
    const int page = std::clamp(query.page, 1, 100000);
    const long long skip = (long long)(page - 1) * kHitsPerPage;
    std::string sql = "SELECT t.client, t.host, t.board, t.key, t.title, r.no, r.name, r.uid,"
                      " r.date, r.text FROM res r JOIN thread t ON t.id = r.thread" +
                      where;
    if (!fullText)
        sql += " ORDER BY r.id DESC LIMIT " + std::to_string(kHitsPerPage + 1) + " OFFSET " +
               std::to_string(skip);

    SqliteStmt st;
    int rc = st.Prepare(db.Get(), sql);
    if (rc != SQLITE_OK) {
        out->status = StatusOf(rc);
        return;
    }
    for (size_t i = 0; i < binds.size(); i++)
        st.Bind(int(i + firstBind), binds[i]);

    if (!fullText) {
        for (;;) {
            rc = st.Step();
            if (rc != SQLITE_ROW)
                break;
            if ((int)out->hits.size() == kHitsPerPage) {
                out->more = true;
                break;
            }
            SearchHit h;
            ReadHit(st, &h);
            out->hits.push_back(std::move(h));
        }
    } else {
        // Each shard gives its matches newest first; merging them by id and
        // checking each against the filters stops at the page's end.
        if ((rc = AttachShards(&db, indexPath)) != SQLITE_OK) {
            out->status = StatusOf(rc);
            return;
        }
        // Each term becomes a quoted phrase with inner quotes doubled, so foo"bar turns into
        // "foo""bar" and words such as OR lose their meaning as operators. FTS5 takes phrases side
        // by side as AND.
        std::string match;
        for (const std::string& t : terms) {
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
        SqliteStmt shard[kIndexShards];
        // The id each shard stands on, or -1 once it has no more matches.
        long long head[kIndexShards];
        for (int k = 0; k < kIndexShards; k++) {
            rc = shard[k].Prepare(db.Get(),
                                  "SELECT rowid FROM fts" + std::to_string(k) +
                                      ".res_fts WHERE res_fts MATCH ?1 ORDER BY rowid DESC");
            if (rc != SQLITE_OK) {
                out->status = StatusOf(rc);
                return;
            }
            shard[k].Bind(1, match);
            rc = shard[k].Step();
            head[k] = rc == SQLITE_ROW ? shard[k].Int(0) : -1;
            // The error code stays in rc, so the merge below is not entered and the end of the
            // function reports it.
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                break;
        }
        long long accepted = 0;
        while (rc == SQLITE_ROW || rc == SQLITE_DONE) {
            int best = -1;
            // Each shard runs downwards, so the largest head is the newest match left. A thread
            // has one shard, so no id turns up twice.
            for (int k = 0; k < kIndexShards; k++)
                if (head[k] >= 0 && (best == -1 || head[k] > head[best]))
                    best = k;
            if (best == -1) {
                rc = SQLITE_DONE;
                break;
            }
            st.Bind(1, head[best]);
            rc = st.Step();
            if (rc == SQLITE_ROW) {
                // Only res that pass the filters count towards `skip`; a match they reject leaves
                // st without a row. A further accepted one after a full page sets `more` and ends
                // the search.
                accepted++;
                if ((int)out->hits.size() == kHitsPerPage) {
                    out->more = true;
                    break;
                }
                if (accepted > skip) {
                    SearchHit h;
                    ReadHit(st, &h);
                    out->hits.push_back(std::move(h));
                }
            }
            // A statement must be reset before it can be bound again, and only after ReadHit has
            // copied the row. The reset keeps the bindings, so the filter values bound once above
            // still hold for the next id.
            sqlite3_reset(st.Get());
            // Checked before the next Step overwrites rc, or an error in the lookup would be lost.
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                break;
            // Only the shard whose head was used moves on; the others keep theirs for the next
            // comparison.
            rc = shard[best].Step();
            head[best] = rc == SQLITE_ROW ? shard[best].Int(0) : -1;
        }
        if (out->more)
            rc = SQLITE_DONE;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // Hits found before an error are dropped, so a failed search never shows part of a page.
        out->hits.clear();
        out->more = false;
        out->status = StatusOf(rc);
    }
}
