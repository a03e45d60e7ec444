// SQLite holders; see sqlite_db.h.
#include "search/sqlite_db.h"

#include <mutex>

// Before SQLite's first use: no memory statistics (they take one global lock
// on every allocation, which the rebuild's threads would queue on) and no
// locks around a connection (each is used by one thread at a time).
static void ConfigureSqliteOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
        (void)sqlite3_initialize();
    });
}

int SqliteDb::Open(const std::string& path, int flags) {
    ConfigureSqliteOnce();
    Close();
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        Close();
        return rc;
    }
    // A writer that holds the file a moment is waited for, not failed on.
    sqlite3_busy_timeout(db_, 2000);
    sqlite3_extended_result_codes(db_, 0);
    return SQLITE_OK;
}

void SqliteDb::Close() {
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

int SqliteDb::Exec(const char* sql) {
    if (!db_)
        return SQLITE_MISUSE;
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int SqliteStmt::Prepare(sqlite3* db, std::string_view sql) {
    Finalize();
    if (!db)
        return SQLITE_MISUSE;
    return sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &st_, nullptr);
}

void SqliteStmt::Finalize() {
    if (st_)
        sqlite3_finalize(st_);
    st_ = nullptr;
}

std::string SqliteStmt::Text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
}
