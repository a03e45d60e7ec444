// Small holders for an SQLite connection and a prepared statement, so that no
// return path leaks one. Results are SQLite's own codes.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

class SqliteDb {
  public:
    SqliteDb() = default;
    ~SqliteDb() { Close(); }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    // Opens `path` with `flags` (SQLITE_OPEN_*); a connection that failed to
    // open is closed again. Returns an SQLite result code.
    int Open(const std::string& path, int flags);
    void Close();
    sqlite3* Get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    // Runs statements without results. Returns an SQLite result code.
    int Exec(const char* sql);
    std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

  private:
    sqlite3* db_ = nullptr;
};

class SqliteStmt {
  public:
    SqliteStmt() = default;
    ~SqliteStmt() { Finalize(); }
    SqliteStmt(const SqliteStmt&) = delete;
    SqliteStmt& operator=(const SqliteStmt&) = delete;
    int Prepare(sqlite3* db, std::string_view sql);
    void Finalize();
    sqlite3_stmt* Get() const { return st_; }
    // Binds by position (from 1). Text is copied by SQLite.
    void Bind(int i, long long v) { sqlite3_bind_int64(st_, i, v); }
    void Bind(int i, std::string_view v) {
        sqlite3_bind_text(st_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    void BindNull(int i) { sqlite3_bind_null(st_, i); }
    int Step() { return sqlite3_step(st_); }
    void Reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    long long Int(int col) const { return sqlite3_column_int64(st_, col); }
    std::string Text(int col) const;

  private:
    sqlite3_stmt* st_ = nullptr;
};
