#include "offline/connection.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "offline/lock_turns.hpp"
#include "offline/sqlite_support.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {

std::expected<std::unique_ptr<Connection>, DbError> Connection::open(const std::filesystem::path& file, bool create,
                                                                     std::shared_ptr<LockTurns> turns) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = db ? error_of(db) : DbError{rc, sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  // Where the file cannot be opened for writing SQLite quietly opens it
  // read-only; pooled, such a connection would refuse every later write even
  // once the disk takes writes again.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close(db);
    const int why = ::access(file.c_str(), W_OK) == 0 ? 0 : errno;
    return std::unexpected(DbError{SQLITE_CANTOPEN, "unable to open database file for writing", why});
  }
  sqlite3_extended_result_codes(db, 1);
  auto conn = std::unique_ptr<Connection>(new Connection(db, std::move(turns)));
  // Several connections write at once; wait for a lock rather than fail.
  if (conn->turns_)
    sqlite3_busy_handler(db, on_busy, conn.get());
  else
    sqlite3_busy_handler(db, wait_while_busy, nullptr);
  // Opening is lazy in SQLite: touch the schema so that a file that is not a
  // database fails here, not at the first statement.
  if (auto r = conn->execute("SELECT count(*) FROM sqlite_master"); !r) return std::unexpected(r.error());
  // The page is told a write is saved once its commit returns; in rollback
  // mode FULL leaves the journal's deletion unsynced, so a power cut could
  // bring the journal back and roll the commit back. EXTRA syncs the folder.
  if (auto r = conn->execute("PRAGMA synchronous=EXTRA"); !r) return std::unexpected(r.error());
  return conn;
}

Connection::~Connection() {
  // An interrupt that came after the last statement ended would stop the
  // checkpoint the close runs; a statement clears it.
  if (interrupted_.load(std::memory_order_acquire)) (void)sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

namespace {

// Whether a statement's failure leaves the connection unfit to keep.
//
// A folder that stops taking writes refuses the journal a write needs:
// SQLITE_CANTOPEN on a read-only mount, SQLITE_READONLY_DIRECTORY where
// write permission was taken away. The connection itself is sound - it
// reads, and writes again once the folder does - while a new one could only
// be read-only, so it is kept. A full disk is kept too (the statement is
// rolled back). A file replaced under the connection (READONLY_DBMOVED; the
// connection reads the old file), any other read-only state, input/output
// errors and a damaged file are not: the pool opens a fresh connection.
bool spoils_connection(int code) {
  if (code == SQLITE_READONLY_DIRECTORY) return false;
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return true;
    default: return false;
  }
}

}  // namespace

DbError Connection::last_error(int rc) const {
  if (rc == SQLITE_READONLY_DBMOVED && moved_) {
    unusable_ = true;
    return DbError{rc, sqlite3_errstr(rc)};
  }
  DbError e = error_of(db_);
  if (spoils_connection(e.code)) unusable_ = true;
  return e;
}

// A connection still inside a transaction (its rollback failed) would hold
// the write lock for every later user.
bool Connection::unusable() const { return unusable_ || !sqlite3_get_autocommit(db_); }

void Connection::interrupt() {
  interrupted_.store(true, std::memory_order_release);
  sqlite3_interrupt(db_);
}

namespace {

int bind_all(sqlite3_stmt* s, const std::vector<Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(s, idx);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(s, idx, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, idx, v);
          else if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          else return sqlite3_bind_blob64(s, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        },
        params[i]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

Value column_value(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(s, i)};
    case SQLITE_FLOAT: return sqlite3_column_double(s, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(s, i));
      return Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)))};
    }
    default: return nullptr;
  }
}

}  // namespace

std::expected<ExecResult, DbError> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  runtime::WatchedWait watched;  // a step may read the disk or fsync
  Turn turn(*this);
  Stmt st;
  int rc = turn.prepare(sql, &st.s);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!st.s) return ExecResult{};  // only white space or a comment
  if ((rc = bind_all(st.s, params)) != SQLITE_OK) return std::unexpected(last_error(rc));
  while ((rc = turn.step(st.s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

std::expected<void, DbError> Connection::for_each_row(std::string_view sql, const std::vector<Value>& params,
                                                     const RowFn& each) {
  runtime::WatchedWait watched;  // a step may read the disk or fsync
  Turn turn(*this);
  Stmt st;
  int rc = turn.prepare(sql, &st.s);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!st.s) return {};
  if ((rc = bind_all(st.s, params)) != SQLITE_OK) return std::unexpected(last_error(rc));
  int n = sqlite3_column_count(st.s);
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st.s, i);
    names->emplace_back(name ? name : "");
  }
  Row row(names, {});
  while ((rc = turn.step(st.s)) == SQLITE_ROW) {
    if (!row.names_) row.names_ = names;  // moved away by the last `each`
    row.values_.clear();
    row.values_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) row.values_.push_back(column_value(st.s, i));
    if (auto r = each(row); !r) return r;
  }
  if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
  return {};
}

std::expected<std::vector<Row>, DbError> Connection::fetch_all(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  auto r = for_each_row(sql, params, [&](Row& row) -> std::expected<void, DbError> {
    rows.push_back(std::move(row));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return rows;
}

std::expected<std::optional<Row>, DbError> Connection::fetch_optional(std::string_view sql,
                                                                      const std::vector<Value>& params) {
  runtime::WatchedWait watched;  // a step may read the disk or fsync
  Turn turn(*this);
  Stmt st;
  int rc = turn.prepare(sql, &st.s);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!st.s) return std::optional<Row>{};
  if ((rc = bind_all(st.s, params)) != SQLITE_OK) return std::unexpected(last_error(rc));
  rc = turn.step(st.s);
  if (rc == SQLITE_DONE) return std::optional<Row>{};
  if (rc != SQLITE_ROW) return std::unexpected(last_error(rc));
  int n = sqlite3_column_count(st.s);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Value> values;
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st.s, i);
    names->emplace_back(name ? name : "");
    values.push_back(column_value(st.s, i));
  }
  return std::optional<Row>{Row(std::move(names), std::move(values))};
}

}  // namespace pellam::offline
