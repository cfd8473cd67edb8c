#include "offline/connection.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <type_traits>

#include "offline/lock_turns.hpp"
#include "offline/sqlite_support.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {

namespace {
std::atomic<std::chrono::milliseconds::rep> g_busy_timeout{kBusyTimeout.count()};
}  // namespace

std::chrono::milliseconds busy_timeout() { return std::chrono::milliseconds(g_busy_timeout.load()); }
void detail::set_busy_timeout_for_tests(std::chrono::milliseconds timeout) { g_busy_timeout.store(timeout.count()); }

std::expected<std::unique_ptr<Connection>, DbError> Connection::open(const std::filesystem::path& file, bool create,
                                                                     std::shared_ptr<LockTurns> turns,
                                                                     std::function<void()> committed,
                                                                     std::function<void()> room_wanted) {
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
  // The file grows in steps allocated at once, so a checkpoint never writes
  // into a hole of it, which a full disk refuses though the file seems to
  // have the room; and a little growth still finds room on a full disk.
  int step = kFileGrowthStep;
  (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_CHUNK_SIZE, &step);
  auto conn = std::unique_ptr<Connection>(
      new Connection(db, std::move(turns), std::move(committed), std::move(room_wanted)));
  // Several connections write at once; wait for a lock rather than fail.
  conn->wait_when_busy(true);
  sqlite3_wal_hook(db, on_wal_commit, conn.get());
  // Opening is lazy in SQLite: touch the schema so that a file that is not a
  // database fails here, not at the first statement.
  if (auto r = conn->execute("SELECT count(*) FROM sqlite_master"); !r) return std::unexpected(r.error());
  // The page is told a write is saved once its commit returns; in rollback
  // mode FULL leaves the journal's deletion unsynced, so a power cut could
  // bring the journal back and roll the commit back. EXTRA syncs the folder.
  if (auto r = conn->execute("PRAGMA synchronous=EXTRA"); !r) return std::unexpected(r.error());
  auto page = conn->fetch_optional("PRAGMA page_size");
  if (!page) return std::unexpected(page.error());
  const std::int64_t page_size = *page ? (**page).i64("page_size").value_or(4096) : 4096;
  if (auto r = conn->execute("PRAGMA journal_size_limit=" + std::to_string(wal_size_limit(page_size))); !r)
    return std::unexpected(r.error());
  return conn;
}

void Connection::wait_when_busy(bool wait) {
  if (!wait)
    sqlite3_busy_handler(db_, nullptr, nullptr);
  else if (turns_)
    sqlite3_busy_handler(db_, on_busy, this);
  else
    sqlite3_busy_handler(db_, wait_while_busy, nullptr);
}

// A hook of its own replaces SQLite's automatic checkpoint, so it is done
// here as SQLite does it.
int Connection::on_wal_commit(void* self, sqlite3* db, const char* schema, int frames) {
  if (frames >= kAutoCheckpointFrames)
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  auto& c = *static_cast<Connection*>(self);
  if (c.committed_) {
    try {
      c.committed_();
    } catch (...) {
      // The commit stands; only its fold is missed, until the next commit.
    }
  }
  return SQLITE_OK;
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
// errors and a damaged file are not: the pool opens a fresh connection. An
// input/output error that is a lack of room (a quota) is a full disk.
bool spoils_connection(const DbError& e) {
  if (e.code == SQLITE_READONLY_DIRECTORY || is_lack_of_room(e)) return false;
  switch (e.code & 0xff) {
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
  if (spoils_connection(e)) unusable_ = true;
  if (is_lack_of_room(e)) ++room_refusals_;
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

template <class Once>
auto Connection::with_room(Once&& once, const bool* handed_rows) -> decltype(once()) {
  // Inside a transaction the statement cannot be tried alone: the pool
  // tries the whole transaction again.
  const bool alone = sqlite3_get_autocommit(db_);
  const std::uint64_t refusals = room_refusals_;
  auto r = once();
  if (r || !alone || !wrote_ || room_refusals_ == refusals || (handed_rows && *handed_rows) || !make_room()) return r;
  return once();
}

// The caller is waiting for its answer, and every other writer waits behind
// a checkpoint that holds the write lock: so no wait here, and the pool's
// fold goes on trying in the background while a reader is in the way.
bool Connection::make_room() {
  if (!sqlite3_get_autocommit(db_)) return false;
  auto wal = checkpoint(Checkpoint::Truncate);
  if (!wal) return false;
  if (!wal->busy) return wal->frames >= 0;  // cut to nothing; none in rollback mode
  if (room_wanted_) {
    try {
      room_wanted_();
    } catch (...) {
      // Only the background try is missed; the next refusal asks again.
    }
  }
  return wal->frames >= 0 && wal->folded == wal->frames;
}

std::expected<WalState, DbError> Connection::checkpoint(Checkpoint how) {
  wait_when_busy(false);
  auto row = fetch_optional_once(how == Checkpoint::Passive ? "PRAGMA wal_checkpoint(PASSIVE)"
                                                            : "PRAGMA wal_checkpoint(TRUNCATE)",
                                 {});
  wait_when_busy(true);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "no answer to a checkpoint"});
  auto busy = (**row).i64("busy");
  auto frames = (**row).i64("log");
  auto folded = (**row).i64("checkpointed");
  if (!busy || !frames || !folded) return std::unexpected(DbError{SQLITE_ERROR, "no answer to a checkpoint"});
  return WalState{*busy != 0, *frames, *folded};
}

std::expected<ExecResult, DbError> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  return with_room([&] { return execute_once(sql, params); });
}

std::expected<void, DbError> Connection::for_each_row(std::string_view sql, const std::vector<Value>& params,
                                                     const RowFn& each) {
  bool handed = false;
  const RowFn counted = [&](Row& row) {
    handed = true;
    return each(row);
  };
  return with_room([&] { return for_each_row_once(sql, params, counted); }, &handed);
}

std::expected<std::optional<Row>, DbError> Connection::fetch_optional(std::string_view sql,
                                                                      const std::vector<Value>& params) {
  return with_room([&] { return fetch_optional_once(sql, params); });
}

std::expected<ExecResult, DbError> Connection::execute_once(std::string_view sql, const std::vector<Value>& params) {
  runtime::WatchedWait watched;  // a step may read the disk or fsync
  Turn turn(*this);
  Stmt st;
  int rc = turn.prepare(sql, &st.s);
  wrote_ = st.s && !sqlite3_stmt_readonly(st.s);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!st.s) return ExecResult{};  // only white space or a comment
  if ((rc = bind_all(st.s, params)) != SQLITE_OK) return std::unexpected(last_error(rc));
  while ((rc = turn.step(st.s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

std::expected<void, DbError> Connection::for_each_row_once(std::string_view sql, const std::vector<Value>& params,
                                                          const RowFn& each) {
  runtime::WatchedWait watched;  // a step may read the disk or fsync
  Turn turn(*this);
  Stmt st;
  int rc = turn.prepare(sql, &st.s);
  wrote_ = st.s && !sqlite3_stmt_readonly(st.s);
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

std::expected<std::optional<Row>, DbError> Connection::fetch_optional_once(std::string_view sql,
                                                                           const std::vector<Value>& params) {
  runtime::WatchedWait watched;  // a step may read the disk or fsync
  Turn turn(*this);
  Stmt st;
  int rc = turn.prepare(sql, &st.s);
  wrote_ = st.s && !sqlite3_stmt_readonly(st.s);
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
