#include "offline/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "model/json_reader.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {
namespace {

// SQLite's own steps of a busy wait: the count-th sleep.
int busy_step_ms(int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  return kDelays[std::min(count, kSteps - 1)];
}

// SQLite's own busy wait (the same steps, up to kBusyTimeout), except that a
// page call's place on the CPU is left while it sleeps.
int wait_while_busy(void*, int count) {
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(std::size(kTotals));
  const int limit = static_cast<int>(kBusyTimeout.count());
  int delay = busy_step_ms(count);
  const int prior = count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  if (prior + delay > limit) delay = limit - prior;
  if (delay <= 0) return 0;
  runtime::OffCpu off;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

constexpr std::string_view kTarget = log::targets::kOfflineDb;

// Bytes from 0x80 up are kept as stored; NUL is written \u{0}.
std::string debug_quote(std::string_view s) {
  return model::quote_text(s, {.unicode = false, .short_nul = false});
}

DbError decode_error(std::string msg) { return DbError{-1, std::move(msg)}; }

// The connection's last error. SQLite keeps the system's error only for
// these two kinds; for others it may be left from an earlier failure.
DbError error_of(sqlite3* db) {
  DbError e{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  const int primary = e.code & 0xff;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) e.sys_errno = sqlite3_system_errno(db);
  return e;
}

const char* type_name(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

// Finalizes a statement on every path.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// How long a write about to start a transaction lets waiting statements go
// first: they need only to take the lock, which is free. The bound is for a
// waiter that cannot get in (another process holds the lock).
constexpr std::chrono::milliseconds kLetInBound{100};

}  // namespace

class LockTurns {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::size_t waiting = 0;  // statements waiting for the file's lock
  std::uint64_t ended = 0;  // statements ended outside a transaction: their locks are gone
};

// One statement's part in the hand-off. Made before the statement, so that
// it ends after the statement is finalized, when its locks are gone.
class Connection::Turn {
 public:
  explicit Turn(Connection& c) : c_(c) { c_.waited_behind_ = 0; }
  ~Turn() {
    wait_over();
    if (!c_.turns_ || !sqlite3_get_autocommit(c_.db_)) return;  // a transaction keeps its locks
    LockTurns& t = *c_.turns_;
    std::lock_guard lk(t.mu);
    ++t.ended;
    if (t.waiting) t.cv.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Preparing may wait for the lock too (to read the schema). A write that
  // would start a transaction waits first for statements already waiting:
  // taking the lock back at once, as a writer going from one commit to the
  // next does, would leave them waiting however long it goes on.
  int prepare(std::string_view sql, sqlite3_stmt** out) {
    const int rc = sqlite3_prepare_v2(c_.db_, sql.data(), static_cast<int>(sql.size()), out, nullptr);
    wait_over();
    if (rc != SQLITE_OK || !*out || sqlite3_stmt_readonly(*out) || !sqlite3_get_autocommit(c_.db_)) return rc;
    // A file replaced under the connection: in WAL mode SQLite would write
    // on into the WAL, which belongs to the file now at that name.
    int moved = 0;
    if (sqlite3_file_control(c_.db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
      sqlite3_finalize(*out);
      *out = nullptr;
      c_.moved_ = true;
      return SQLITE_READONLY_DBMOVED;
    }
    if (!c_.turns_) return rc;
    LockTurns& t = *c_.turns_;
    std::unique_lock lk(t.mu);
    if (t.waiting)
      runtime::wait_until_off_cpu(t.cv, lk, runtime::Clock::now() + kLetInBound, [&] { return t.waiting == 0; });
    return rc;
  }

  int step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    wait_over();
    return rc;
  }

 private:
  // The lock is had (or given up on): no longer one of those waiting.
  void wait_over() {
    if (!c_.waiting_) return;
    LockTurns& t = *c_.turns_;
    std::lock_guard lk(t.mu);
    c_.waiting_ = false;
    c_.waited_behind_ = t.ended - c_.ended_at_wait_;
    --t.waiting;
    t.cv.notify_all();
  }
  Connection& c_;
};

// The busy handler of a pooled connection: waits until a statement of
// another connection ends, or for SQLite's own step when none does (the
// lock may be another process's), up to kBusyTimeout for each lock.
int Connection::on_busy(void* self, int count) {
  Connection& c = *static_cast<Connection*>(self);
  LockTurns& t = *c.turns_;
  const auto now = runtime::Clock::now();
  std::unique_lock lk(t.mu);
  if (count == 0) c.wait_began_ = now;
  if (!c.waiting_) {
    // Counted as waiting from here, and tried again at once: a statement
    // that ends from now on wakes this one.
    c.waiting_ = true;
    ++t.waiting;
    c.ended_at_wait_ = c.ended_seen_ = t.ended;
    return 1;
  }
  const auto limit = c.wait_began_ + kBusyTimeout;
  if (now >= limit) return 0;
  const auto poll = std::min(limit, now + std::chrono::milliseconds(busy_step_ms(count)));
  runtime::wait_until_off_cpu(t.cv, lk, poll, [&] { return t.ended != c.ended_seen_; });
  c.ended_seen_ = t.ended;
  return 1;
}

std::string DbError::to_string() const { return message; }

std::string DbError::debug() const { return fmt::format("DbError {{ code: {}, message: {} }}", code, debug_quote(message)); }

// ---------------------------------------------------------------------------
// Row

const Value* Row::find(std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == column) return &values_[i];
  return nullptr;
}

std::expected<const Value*, DbError> Row::get(std::string_view column) const {
  const Value* v = find(column);
  if (!v) return std::unexpected(decode_error(fmt::format("no column found for name: {}", column)));
  return v;
}

std::expected<std::optional<std::string>, DbError> Row::opt_text(std::string_view column) const {
  auto v = get(column);
  if (!v) return std::unexpected(v.error());
  if (std::holds_alternative<std::nullptr_t>(**v)) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(*v)) return std::optional<std::string>{*s};
  if (auto* b = std::get_if<Blob>(*v)) return std::optional<std::string>{b->bytes};
  return std::unexpected(decode_error(
      fmt::format("error decoding column \"{}\": mismatched types; expected TEXT, found {}", column, type_name(**v))));
}

std::expected<std::string, DbError> Row::text(std::string_view column) const {
  auto v = opt_text(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(decode_error(fmt::format("error decoding column \"{}\": unexpected null", column)));
  return std::move(**v);
}

std::expected<std::int64_t, DbError> Row::i64(std::string_view column) const {
  auto v = get(column);
  if (!v) return std::unexpected(v.error());
  if (auto* i = std::get_if<std::int64_t>(*v)) return *i;
  if (std::holds_alternative<std::nullptr_t>(**v))
    return std::unexpected(decode_error(fmt::format("error decoding column \"{}\": unexpected null", column)));
  return std::unexpected(decode_error(fmt::format(
      "error decoding column \"{}\": mismatched types; expected INTEGER, found {}", column, type_name(**v))));
}

std::expected<std::int32_t, DbError> Row::i32(std::string_view column) const {
  auto v = i64(column);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

std::expected<std::optional<UtcDateTime>, DbError> Row::opt_datetime(std::string_view column) const {
  auto v = opt_text(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<UtcDateTime>{};
  auto t = parse_stored_datetime(**v);
  if (!t)
    return std::unexpected(
        decode_error(fmt::format("error decoding column \"{}\": not a date-time: {}", column, debug_quote(**v))));
  return std::optional<UtcDateTime>{*t};
}

std::expected<UtcDateTime, DbError> Row::datetime(std::string_view column) const {
  auto v = opt_datetime(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(decode_error(fmt::format("error decoding column \"{}\": unexpected null", column)));
  return **v;
}

// ---------------------------------------------------------------------------
// Connection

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

Connection::~Connection() { sqlite3_close_v2(db_); }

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

// ---------------------------------------------------------------------------
// Pool

struct DbPool::State {
  std::filesystem::path file;
  bool create = true;
  std::size_t max = kMaxConnections;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // idle + leased + being opened
  bool closed = false;
  std::atomic<std::uint64_t> project_deletions{0};
  std::atomic<std::uint64_t> orphans_scanned{0};  // deletions seen by the last scan, plus one; 0: never
  std::shared_ptr<LockTurns> turns = std::make_shared<LockTurns>();
};

std::expected<DbPool, DbError> DbPool::open(const std::filesystem::path& file, std::size_t max_connections,
                                            bool create) {
  auto s = std::make_shared<State>();
  s->file = file;
  s->create = create;
  s->max = max_connections ? max_connections : 1;
  auto first = Connection::open(file, create, s->turns);
  if (!first) return std::unexpected(first.error());
  s->idle.push_back(std::move(*first));
  s->open = 1;
  return DbPool(std::move(s));
}

std::expected<DbPool::Lease, DbError> DbPool::acquire() const {
  const auto deadline = std::chrono::steady_clock::now() + kAcquireTimeout;
  std::unique_lock lk(s_->mu);
  auto ready = [&] { return s_->closed || !s_->idle.empty() || s_->open < s_->max; };
  if (!runtime::wait_until_off_cpu(s_->cv, lk, deadline, ready))
    return std::unexpected(DbError{SQLITE_BUSY, "pool timed out while waiting for an open connection"});
  if (s_->closed) return std::unexpected(DbError{SQLITE_MISUSE, "attempted to acquire a connection on a closed pool"});
  if (s_->idle.empty()) {
    ++s_->open;
    lk.unlock();
    auto c = Connection::open(s_->file, s_->create, s_->turns);
    if (c) return Lease(s_, std::move(*c));
    lk.lock();
    --s_->open;
    s_->cv.notify_all();
    // A disk that refuses new connections for a while (read-only, failing)
    // still serves on those already open: wait for one of them.
    runtime::wait_until_off_cpu(s_->cv, lk, deadline, [&] { return s_->closed || !s_->idle.empty() || s_->open == 0; });
    if (s_->closed) return std::unexpected(DbError{SQLITE_MISUSE, "attempted to acquire a connection on a closed pool"});
    if (s_->idle.empty()) return std::unexpected(c.error());
  }
  auto c = std::move(s_->idle.back());
  s_->idle.pop_back();
  return Lease(s_, std::move(c));
}

DbPool::Lease::~Lease() {
  if (!s_ || !conn_) return;
  std::lock_guard lk(s_->mu);
  if (s_->closed || conn_->unusable()) {
    conn_.reset();
    --s_->open;
    // Waiters for a free slot and waiters for an open connection alike.
    s_->cv.notify_all();
  } else {
    s_->idle.push_back(std::move(conn_));
    s_->cv.notify_one();
  }
}

std::expected<ExecResult, DbError> DbPool::execute(std::string_view sql, const std::vector<Value>& params) const {
  auto l = acquire();
  if (!l) return std::unexpected(l.error());
  return (*l)->execute(sql, params);
}

std::expected<std::vector<Row>, DbError> DbPool::fetch_all(std::string_view sql,
                                                           const std::vector<Value>& params) const {
  auto l = acquire();
  if (!l) return std::unexpected(l.error());
  return (*l)->fetch_all(sql, params);
}

std::expected<void, DbError> DbPool::for_each_row(std::string_view sql, const std::vector<Value>& params,
                                                 const Connection::RowFn& each) const {
  auto l = acquire();
  if (!l) return std::unexpected(l.error());
  return (*l)->for_each_row(sql, params, each);
}

std::expected<std::optional<Row>, DbError> DbPool::fetch_optional(std::string_view sql,
                                                                  const std::vector<Value>& params) const {
  auto l = acquire();
  if (!l) return std::unexpected(l.error());
  return (*l)->fetch_optional(sql, params);
}

void DbPool::close() const {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->open -= s_->idle.size();
    drop.swap(s_->idle);
    s_->cv.notify_all();
  }
}

std::size_t DbPool::open_connections() const {
  std::lock_guard lk(s_->mu);
  return s_->open;
}

const std::filesystem::path& DbPool::file() const { return s_->file; }

void DbPool::note_project_rows_deleted() const { s_->project_deletions.fetch_add(1, std::memory_order_acq_rel); }
std::uint64_t DbPool::project_row_deletions() const { return s_->project_deletions.load(std::memory_order_acquire); }
std::optional<std::uint64_t> DbPool::orphans_scanned_at() const {
  const std::uint64_t v = s_->orphans_scanned.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return v - 1;
}
void DbPool::set_orphans_scanned_at(std::uint64_t deletions) const {
  s_->orphans_scanned.store(deletions + 1, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Opening the store

std::string OfflineDbError::to_string() const {
  switch (kind_) {
    case Kind::AppDataDirNotFound: return "Failed to get app data directory";
    case Kind::CreateDirFailed: return "Failed to create app data directory: " + io_.message;
    case Kind::DatabaseError: return "Database error: " + db_.to_string();
  }
  return {};
}

std::string OfflineDbError::debug() const {
  switch (kind_) {
    case Kind::AppDataDirNotFound: return "AppDataDirNotFound";
    case Kind::CreateDirFailed:
      if (io_.os_code == 0) return fmt::format("CreateDirFailed(Custom {{ message: {} }})", debug_quote(io_.message));
      return fmt::format("CreateDirFailed(Os {{ code: {}, message: {} }})", io_.os_code, debug_quote(io_.message));
    case Kind::DatabaseError: return "DatabaseError(" + db_.debug() + ")";
  }
  return {};
}

std::filesystem::path store_folder(const std::filesystem::path& base) { return base / "Norvik" / "Pellam" / "db"; }

std::expected<std::filesystem::path, platform::FsError> make_store_folder(const std::filesystem::path& base) {
  return platform::create_private_dirs(base, std::filesystem::path("Norvik") / "Pellam" / "db");
}

std::optional<std::filesystem::path> prepare_store_lock() {
  auto base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  auto folder = make_store_folder(*base);
  if (!folder) return std::nullopt;
  return *folder / kStoreLockName;
}

std::string connection_text(const std::filesystem::path& file) {
  std::string s = file.string();
  for (char& c : s)
    if (c == '\\') c = '/';
  return "sqlite://" + s;
}

std::expected<std::filesystem::path, DbError> parse_connection_text(std::string_view text) {
  constexpr std::string_view scheme = "sqlite://";
  if (text.substr(0, scheme.size()) != scheme || text.size() == scheme.size())
    return std::unexpected(DbError{SQLITE_MISUSE, fmt::format("invalid connection text: {}", text)});
  return std::filesystem::path(std::string(text.substr(scheme.size())));
}

const std::vector<std::string>& offline_schema_statements() {
  static const std::vector<std::string> statements = {
      R"(CREATE TABLE IF NOT EXISTS user_profile (
            id TEXT PRIMARY KEY,
            email TEXT NOT NULL,
            role INTEGER NOT NULL,
            surname TEXT NOT NULL,
            firstname TEXT NOT NULL,
            companyId TEXT,
            companyIsPractice INTEGER NOT NULL,
            companyIsLaboratory INTEGER NOT NULL,
            companyIsManufacturer INTEGER NOT NULL,
            createdAt DATETIME DEFAULT CURRENT_TIMESTAMP
        ))",
      R"(CREATE TABLE IF NOT EXISTS company (
            id TEXT PRIMARY KEY,
            name TEXT UNIQUE NOT NULL,
            is_manufacturer INTEGER NOT NULL DEFAULT 0,
            is_laboratory INTEGER NOT NULL DEFAULT 0,
            is_practice INTEGER NOT NULL DEFAULT 0,
            created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME,
            street TEXT NOT NULL DEFAULT '',
            streetnumber TEXT NOT NULL DEFAULT '',
            postal_code TEXT NOT NULL DEFAULT '',
            country TEXT NOT NULL DEFAULT '',
            vat_reg TEXT NOT NULL DEFAULT '',
            debtor_no TEXT NOT NULL DEFAULT '',
            city TEXT NOT NULL DEFAULT '',
            shipping_company_name TEXT NOT NULL DEFAULT '',
            shipping_street TEXT NOT NULL DEFAULT '',
            shipping_streetnumber TEXT NOT NULL DEFAULT '',
            shipping_postal_code TEXT NOT NULL DEFAULT '',
            shipping_city TEXT NOT NULL DEFAULT '',
            shipping_country TEXT NOT NULL DEFAULT '',
            billing_company_name TEXT NOT NULL DEFAULT '',
            billing_street TEXT NOT NULL DEFAULT '',
            billing_streetnumber TEXT NOT NULL DEFAULT '',
            billing_postal_code TEXT NOT NULL DEFAULT '',
            billing_city TEXT NOT NULL DEFAULT '',
            billing_country TEXT NOT NULL DEFAULT '',
            assignable_for_pickup INTEGER NOT NULL DEFAULT 1
        ))",
      R"(CREATE TABLE IF NOT EXISTS project (
            project_id TEXT PRIMARY KEY,
            case_number TEXT NOT NULL,
            creator_id TEXT,
            notes TEXT NOT NULL,
            teeth TEXT NOT NULL DEFAULT '[]',
            bridges TEXT NOT NULL DEFAULT '[]',
            created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME,
            project_type TEXT NOT NULL DEFAULT '{}',
            case_name TEXT NOT NULL DEFAULT '',
            case_type INTEGER NOT NULL DEFAULT 0,
            state INTEGER NOT NULL DEFAULT 0,
            pickup_date DATETIME,
            delivery_date DATETIME,
            patient_first_name TEXT NOT NULL,
            patient_last_name TEXT NOT NULL,
            is_complete INTEGER NOT NULL DEFAULT 0,
            scanner_data_source TEXT NOT NULL DEFAULT ''
        ))",
      "ALTER TABLE project ADD COLUMN scanner_data_source TEXT NOT NULL DEFAULT ''",
      R"(CREATE TABLE IF NOT EXISTS sync_queue (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            project_id TEXT NOT NULL,
            action TEXT NOT NULL,          -- 'create_project' | 'upload_scan_files'
            payload TEXT NOT NULL,         -- JSON: project data or file paths
            status TEXT NOT NULL DEFAULT 'pending',  -- 'pending' | 'in_progress' | 'failed' | 'synced'
            retry_count INTEGER NOT NULL DEFAULT 0,
            max_retries INTEGER NOT NULL DEFAULT 5,
            error_message TEXT,
            created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
            synced_at DATETIME,
            UNIQUE(project_id, action)    -- prevent duplicate queue entries
        ))",
      "CREATE INDEX IF NOT EXISTS idx_profile_id ON user_profile(id)",
      "CREATE INDEX IF NOT EXISTS idx_company_name ON company(name)",
      "CREATE INDEX IF NOT EXISTS idx_project_creator ON project(creator_id)",
      "CREATE INDEX IF NOT EXISTS idx_project_created_at ON project(created_at)",
      "CREATE INDEX IF NOT EXISTS idx_sync_queue_status ON sync_queue(status)",
  };
  return statements;
}

std::expected<void, DbError> create_offline_schema(const DbPool& pool) {
  // All of it or none: a first start killed half-way must not leave some of
  // the tables, which the next open takes for a damaged store.
  return pool.transaction(
      [](Connection& c) -> std::expected<void, DbError> {
        const auto& statements = offline_schema_statements();
        for (std::size_t i = 0; i < statements.size(); ++i) {
          auto r = c.execute(statements[i]);
          if (r) continue;
          // The migration fails on every store that already has the column;
          // any other failure of it is real.
          if (i == 3 && r.error().message.starts_with("duplicate column name")) continue;
          return std::unexpected(r.error());
        }
        return {};
      },
      [](DbError e) { return e; });
}

// ---------------------------------------------------------------------------
// The check at the open

namespace {
namespace fs = std::filesystem;

// The files SQLite replays into the database at its first read.
constexpr std::string_view kReplayTails[] = {"-journal", "-wal"};

fs::path with_tail(const fs::path& file, std::string_view tail) { return fs::path(file.string() + std::string(tail)); }

bool is_nonempty_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto n = fs::file_size(p, ec);
  return !ec && n > 0;
}

DbError file_error(std::string_view what, const fs::path& p, int err) {
  return DbError{SQLITE_IOERR, fmt::format("{} {}: {}", what, p.string(), std::strerror(err)), err};
}

bool is_lack_of_room(const DbError& e) {
  return (e.code & 0xff) == SQLITE_FULL || e.sys_errno == ENOSPC || e.sys_errno == EDQUOT;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// dst (created owner-only, never through a symlink) gets src's bytes, synced.
std::expected<void, DbError> copy_bytes(const fs::path& src, const fs::path& dst) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return std::unexpected(file_error("cannot read", src, errno));
  auto made = platform::open_private_file(dst, O_WRONLY | O_TRUNC);
  if (!made) return std::unexpected(file_error("cannot write", dst, made.error()));
  Fd out{*made};
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error("cannot read", src, errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(file_error("cannot write", dst, errno));
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return std::unexpected(file_error("cannot write", dst, errno));
  return {};
}

// Whether a and b are both missing, or both files of the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const bool ha = fs::is_regular_file(fs::symlink_status(a, ea));
  const bool hb = fs::is_regular_file(fs::symlink_status(b, eb));
  if (!ha || !hb) return ha == hb;
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (fa.fd < 0 || fb.fd < 0) return false;
  std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
  for (;;) {
    ssize_t na = ::read(fa.fd, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    ssize_t got = 0;
    while (got < na) {
      ssize_t nb = ::read(fb.fd, bb.data() + got, static_cast<std::size_t>(na - got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += nb;
    }
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

void remove_with_tails(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  for (std::string_view tail : {"-journal", "-wal", "-shm"}) fs::remove(with_tail(file, tail), ec);
}

// quick_check's findings are not an error of the check itself; a page the
// check cannot read is one of them.
bool is_damage(int code) { return (code & 0xff) == SQLITE_CORRUPT; }

// Whether the file's header says write-ahead logging (its read and write
// versions are 2).
bool in_wal_mode(const fs::path& file) {
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  unsigned char header[20] = {};
  return fd.fd >= 0 && ::pread(fd.fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         header[18] == 2 && header[19] == 2;
}

// An "immutable" URI of the file: SQLite reads it as it is, with neither
// locks nor a WAL and its index. Every byte outside the unreserved ones is
// %-escaped.
std::string immutable_uri(const fs::path& file) {
  std::string uri = "file:";
  for (unsigned char c : file.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') uri += static_cast<char>(c);
    else uri += fmt::format("%{:02X}", c);
  }
  return uri + "?immutable=1";
}

std::expected<std::optional<std::string>, DbError> check_file(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  // Read-only, a WAL-mode file would get a WAL and its index made beside it
  // (or, in a folder that takes no files, could not be read at all). With
  // no WAL to replay, the file alone holds the store.
  const bool as_is = flags == SQLITE_OPEN_READONLY && in_wal_mode(file);
  int rc = as_is ? sqlite3_open_v2(immutable_uri(file).c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr)
                 : sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::unexpected(DbError{raw ? sqlite3_extended_errcode(raw) : rc,
                                                      raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)});
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, wait_while_busy, nullptr);
  // A WAL is read, never checkpointed into the file, by the check.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto failed = [&]() -> std::expected<std::optional<std::string>, DbError> {
    DbError e = error_of(raw);
    if (is_damage(e.code)) return std::optional<std::string>{e.message};
    return std::unexpected(std::move(e));
  };
  runtime::WatchedWait watched;  // reads every page of the file
  std::vector<std::string> findings;
  {
    Stmt st;
    if (sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &st.s, nullptr) != SQLITE_OK) return failed();
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      auto t = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
      findings.emplace_back(t ? t : "");
    }
    if (rc != SQLITE_DONE) return failed();
  }
  if (findings.size() != 1 || findings[0] != "ok") {
    // One line, its first few findings: the rest is in the kept copy.
    std::string text;
    for (const auto& f : findings) {
      for (char c : f) text += c == '\n' ? std::string("; ") : std::string(1, c);
      text += "; ";
    }
    text.resize(text.size() - 2);
    if (text.size() > 300) text = text.substr(0, 300) + "...";
    return std::optional<std::string>{"quick_check: " + text};
  }
  // A missing table is made by the schema (a first start cut short leaves
  // some), unless rows already there depend on it: made anew, an empty
  // `project` would let the clean-up drop every queued item as an orphan, an
  // empty `sync_queue` would leave every stored project unsent. Those rows
  // are a lost table's, not a first start's.
  std::vector<std::string> missing;
  for (const char* table : {"user_profile", "company", "project", "sync_queue"}) {
    Stmt st;
    if (sqlite3_prepare_v2(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st.s,
                           nullptr) != SQLITE_OK)
      return failed();
    sqlite3_bind_text(st.s, 1, table, -1, SQLITE_STATIC);
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) missing.emplace_back(table);
    else if (rc != SQLITE_ROW) return failed();
  }
  auto lacks = [&](std::string_view t) { return std::find(missing.begin(), missing.end(), t) != missing.end(); };
  auto rows_in = [&](const char* sql) -> std::optional<std::int64_t> {
    Stmt st;
    if (sqlite3_prepare_v2(raw, sql, -1, &st.s, nullptr) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW)
      return std::nullopt;
    return sqlite3_column_int64(st.s, 0);
  };
  std::string stranded;
  if (lacks("project") && !lacks("sync_queue")) {
    auto n = rows_in("SELECT count(*) FROM sync_queue");
    if (!n) return failed();
    if (*n > 0) stranded = fmt::format("sync_queue holds {} queued item{}", *n, *n == 1 ? "" : "s");
  } else if (lacks("sync_queue") && !lacks("project")) {
    auto n = rows_in("SELECT count(*) FROM project");
    if (!n) return failed();
    if (*n > 0) stranded = fmt::format("project holds {} project{}", *n, *n == 1 ? "" : "s");
  }
  if (stranded.empty()) return std::optional<std::string>{};
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  return std::optional<std::string>{
      fmt::format("table{} {} missing while {}", missing.size() > 1 ? "s" : "", names, stranded)};
}

// What a copy of `file` (with its journal and WAL) needs on its disk, and
// what that disk has free for us.
OfflineDbError::Room room_for_copy(const fs::path& file) {
  OfflineDbError::Room room;
  std::error_code ec;
  for (std::string_view tail : {"", "-journal", "-wal"}) {
    const fs::path p = with_tail(file, tail);
    if (fs::is_regular_file(fs::symlink_status(p, ec))) room.needed += fs::file_size(p, ec);
  }
  struct statvfs st{};
  if (::statvfs(file.parent_path().c_str(), &st) == 0)
    room.free = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  return room;
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::expected<StoreCheck, DbError> check_offline_store(const fs::path& file) {
  auto found = [](std::expected<std::optional<std::string>, DbError> r,
                  bool in_place) -> std::expected<StoreCheck, DbError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return StoreCheck{std::move(*r), in_place};
  };
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return StoreCheck{};
  // A scratch copy left by a check that was cut short goes first.
  const fs::path scratch = with_tail(file, ".check");
  remove_with_tails(scratch);
  bool replays = false;
  for (std::string_view tail : kReplayTails) replays = replays || is_nonempty_file(with_tail(file, tail));
  // Read-only: SQLite refuses (SQLITE_READONLY_ROLLBACK) rather than roll
  // back a journal that turned up since.
  if (!replays) return found(check_file(file, SQLITE_OPEN_READONLY), false);
  auto copied = [&]() -> std::expected<void, DbError> {
    if (auto c = copy_bytes(file, scratch); !c) return c;
    for (std::string_view tail : kReplayTails) {
      const fs::path side = with_tail(file, tail);
      if (!is_nonempty_file(side)) continue;
      if (auto c = copy_bytes(side, with_tail(scratch, tail)); !c) return c;
    }
    return {};
  }();
  if (copied) {
    auto r = check_file(scratch, SQLITE_OPEN_READWRITE);
    remove_with_tails(scratch);
    return found(std::move(r), false);
  }
  remove_with_tails(scratch);
  if (!is_lack_of_room(copied.error())) return std::unexpected(std::move(copied.error()));
  // A nearly full disk is where a power cut finds the program as often as
  // anywhere: the store is then recovered in place, as SQLite does at any
  // open (the journal's roll-back alone changes it), and checked after.
  log::warn(kTarget, "No room for a copy of the offline store to check ({}); checking it after SQLite's recovery",
            copied.error().message);
  return found(check_file(file, SQLITE_OPEN_READWRITE), true);
}

std::expected<fs::path, DbError> keep_store_copy(const fs::path& file, std::chrono::system_clock::time_point when) {
  const std::string prefix = file.filename().string() + ".damaged-";
  auto is_copy_of_these_bytes = [&](const fs::path& copy) {
    if (!same_bytes(file, copy)) return false;
    for (std::string_view tail : kReplayTails)
      if (!same_bytes(with_tail(file, tail), with_tail(copy, tail))) return false;
    return true;
  };
  // A start after start finds the same damage: one copy is enough.
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with("-journal") || name.ends_with("-wal")) continue;
    if (is_copy_of_these_bytes(it->path())) return it->path();
  }
  fs::path copy = file.parent_path() / (prefix + utc_stamp(when));
  for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n)
    copy = file.parent_path() / (prefix + utc_stamp(when) + "-" + std::to_string(n));
  auto fail = [&](DbError e) -> std::expected<fs::path, DbError> {
    remove_with_tails(copy);
    return std::unexpected(std::move(e));
  };
  if (auto c = copy_bytes(file, copy); !c) return fail(c.error());
  for (std::string_view tail : kReplayTails) {
    const fs::path side = with_tail(file, tail);
    if (!fs::is_regular_file(fs::symlink_status(side, ec))) continue;
    if (auto c = copy_bytes(side, with_tail(copy, tail)); !c) return fail(c.error());
  }
  Fd dir{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return copy;
}

namespace {

enum class Cause { Damage, NoRoom, Permission, Other };

Cause cause_of(const DbError& e) {
  const int primary = e.code & 0xff;
  if (primary == SQLITE_CORRUPT) return Cause::Damage;
  if (is_lack_of_room(e)) return Cause::NoRoom;
  if (e.sys_errno == EACCES || e.sys_errno == EPERM) return Cause::Permission;
  if (e.sys_errno == 0 && (primary == SQLITE_PERM || primary == SQLITE_AUTH || primary == SQLITE_READONLY))
    return Cause::Permission;
  return Cause::Other;
}

// "6.5 MiB"; what is needed rounded up, what is free down.
std::string mib(std::uint64_t bytes, bool up) {
  const double tenths = static_cast<double>(bytes) / (1024.0 * 1024.0 / 10.0);
  return fmt::format("{:.1f} MiB", (up ? std::ceil(tenths) : std::floor(tenths)) / 10.0);
}

std::string room_text(const OfflineDbError::Room& r) {
  return fmt::format("{} needed, {} free", mib(r.needed, true), mib(r.free, false));
}

}  // namespace

std::string store_failure_help(const OfflineDbError& e) {
  switch (e.kind()) {
    case OfflineDbError::Kind::AppDataDirNotFound:
      return "Pellam found no folder for its data. Set HOME (or XDG_DATA_HOME) to a folder of yours, then start "
             "Pellam again.";
    case OfflineDbError::Kind::CreateDirFailed:
      if (e.io_error().os_code == ENOSPC || e.io_error().os_code == EDQUOT)
        return fmt::format("The offline store's folder {} could not be made: its disk is full. Free some room on "
                           "it, then start Pellam again.",
                           e.place().string());
      return fmt::format("The offline store's folder {} could not be made. Make sure nothing else stands at that "
                         "place and that you may write there, then start Pellam again.",
                         e.place().string());
    case OfflineDbError::Kind::DatabaseError: break;
  }
  const std::string where = e.place().empty() ? "The offline store" : "The offline store " + e.place().string();
  switch (cause_of(e.db_error())) {
    case Cause::Damage: {
      std::string done = e.recovered_in_place()
                             ? " is damaged. SQLite rolled back an interrupted write in it, as any open does (its "
                               "disk had no room to check a copy first); Pellam changed nothing else in it"
                             : " is damaged. Pellam has not changed it";
      if (e.kept_copy())
        done += fmt::format(", and a copy of it as it {} is kept at {}", e.recovered_in_place() ? "is now" : "was found",
                            e.kept_copy()->string());
      else if (e.room())
        done += fmt::format(", and no copy of it could be kept: its disk has too little room ({})",
                            room_text(*e.room()));
      else
        done += ", and no copy of it could be kept";
      return fmt::format("{}{}. Projects and work saved while offline may be in that file: keep it, and ask your "
                         "administrator or support to recover them. To start with a new, empty store, move the "
                         "damaged file (with its -journal or -wal file, if there is one) out of that folder, then start "
                         "Pellam again.",
                         where, done);
    }
    case Cause::NoRoom:
      return fmt::format("{} could not be opened: its disk has too little room{}. Pellam has not changed it: projects "
                         "and work saved while offline are kept in that file. Free room on that disk, then start "
                         "Pellam again.",
                         where, e.room() ? " (" + room_text(*e.room()) + ")" : "");
    case Cause::Permission:
      return fmt::format("{} could not be opened. Pellam has not changed it: projects and work saved while offline "
                         "are kept in that file. Make sure the file belongs to you and that you may write to it and "
                         "its folder, then start Pellam again; if it is not a store of Pellam's, move it away first.",
                         where);
    case Cause::Other: break;
  }
  return fmt::format("{} could not be opened. Pellam has not changed it: projects and work saved while offline are "
                     "kept in that file. Once the cause above is put right, start Pellam again; if the file is not a "
                     "store of Pellam's, move it away first.",
                     where);
}

namespace {

// The shared index of a WAL is a file mapped by every connection; where the
// file system maps no shared memory (a FUSE share without it), every read of
// a WAL-mode file fails.
bool is_shared_index_failure(const DbError& e) {
  switch (e.code) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_SHMMAP: return true;
    default: return false;
  }
}

// A connection that locks the file for itself keeps the index in its own
// memory, so it can take the file back to the rollback journal, writing any
// WAL into it first.
std::expected<void, DbError> back_to_rollback_journal(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::unexpected(raw ? error_of(raw) : DbError{rc, sqlite3_errstr(rc)});
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, wait_while_busy, nullptr);
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=DELETE"}) {
    Stmt st;
    if (sqlite3_prepare_v2(raw, sql, -1, &st.s, nullptr) != SQLITE_OK) return std::unexpected(error_of(raw));
    int step;
    while ((step = sqlite3_step(st.s)) == SQLITE_ROW) {
    }
    if (step != SQLITE_DONE) return std::unexpected(error_of(raw));
  }
  return {};
}

// Readers then read their snapshot while a writer commits, so a page's read
// waits for none of the sync worker's commits. The mode is kept in the file,
// for every connection. Where it cannot be had the store goes on with the
// rollback journal, as it always did: SQLite keeps the old mode where the
// file takes no write now, and a file system that cannot map the WAL's
// index has the file taken back.
void use_write_ahead_log(const fs::path& file) {
  auto fall_back = [&](const DbError& cause) {
    if (is_shared_index_failure(cause)) {
      if (auto back = back_to_rollback_journal(file); !back) {
        log::warn(kTarget, "The offline store's folder cannot hold a write-ahead log ({}), and the store could not "
                           "be taken back to its rollback journal: {}",
                  cause.message, back.error().message);
        return;
      }
    }
    log::warn(kTarget, "The offline store keeps its rollback journal: write-ahead logging cannot be had there ({})",
              cause.message);
  };
  auto conn = Connection::open(file, /*create=*/false);
  if (!conn) {
    // The pool's own open says why, unless the WAL is the cause.
    if (is_shared_index_failure(conn.error())) fall_back(conn.error());
    return;
  }
  auto row = (*conn)->fetch_optional("PRAGMA journal_mode=WAL");
  if (!row) return fall_back(row.error());
  const Value* mode = *row ? &(**row).at(0) : nullptr;
  const std::string* text = mode ? std::get_if<std::string>(mode) : nullptr;
  if (!text || *text != "wal") return fall_back(DbError{SQLITE_OK, "SQLite kept journal mode " + (text ? *text : "?")});
  // The index is made and mapped at the first read.
  if (auto read = (*conn)->execute("SELECT count(*) FROM sqlite_master"); !read) {
    conn->reset();
    fall_back(read.error());
  }
}

}  // namespace

std::expected<DbPool, OfflineDbError> init_offline_db() { return init_offline_db_at(platform::local_app_data_dir()); }

std::expected<DbPool, OfflineDbError> init_offline_db_at(const std::optional<std::filesystem::path>& base) {
  if (!base) return std::unexpected(OfflineDbError::app_data_dir_not_found());
  const std::filesystem::path folder = store_folder(*base);
  auto made = runtime::spawn_blocking([&base] { return make_store_folder(*base); });
  if (!made) return std::unexpected(OfflineDbError::create_dir_failed({0, made.error().message}).at(folder));
  if (!*made)
    return std::unexpected(
        OfflineDbError::create_dir_failed({made->error().code, made->error().message}).at(folder));

  const std::string text = connection_text(folder / "pellam.sqlite");
  log::info(kTarget, "Initializing Offline SQLite DB at: {}", text);
  auto file = parse_connection_text(text);
  if (!file) return std::unexpected(OfflineDbError::database_error(file.error()));
  // Patient data: the file is created owner-only before SQLite opens it (its
  // -wal and -shm files take the database file's mode), and older files of a
  // looser mode are tightened.
  if (auto fd = platform::open_private_file(*file, O_RDWR)) ::close(*fd);
  for (const char* tail : {"-wal", "-shm", "-journal"}) platform::make_file_private(file->string() + tail);
  // A failure for want of room says how much is needed: room for the store
  // once more covers a copy of it and any journal.
  auto failure = [&](DbError cause) {
    auto e = OfflineDbError::database_error(std::move(cause)).at(*file);
    if (!is_lack_of_room(e.db_error())) return e;
    auto room = room_for_copy(*file);
    room.needed = std::max<std::uint64_t>(room.needed, 1 << 20);
    return std::move(e).short_of_room(room);
  };
  // A damaged store is never written: not its schema, not a queued item,
  // and not a journal's roll-back unless its disk has no room for a copy to
  // check (SQLite's recovery then runs in it, as at any open). The program
  // stops on it as on any store it cannot open, and the file is kept twice:
  // in place and, room allowing, in the copy beside it.
  auto found = check_offline_store(*file);
  if (!found) return std::unexpected(failure(found.error()));
  if (found->damage) {
    auto copy = keep_store_copy(*file, std::chrono::system_clock::now());
    const bool in_place = found->recovered_in_place;
    std::optional<OfflineDbError::Room> room;
    if (!copy && is_lack_of_room(copy.error())) room = room_for_copy(*file);
    const std::string how = copy ? fmt::format("a copy of it as {} is kept at {}", in_place ? "it is now" : "found",
                                               copy->string())
                                 : fmt::format("no copy of it could be kept: {}{}", copy.error().message,
                                               room ? " (" + room_text(*room) + ")" : "");
    const std::string state = in_place ? "its interrupted write was rolled back in it by SQLite, there being no room "
                                         "to check a copy first, and it is otherwise left as found"
                                       : "it is left as found";
    auto e = OfflineDbError::database_error(
                 {SQLITE_CORRUPT, fmt::format("the store is damaged ({}); {}, {}", *found->damage, state, how)})
                 .at(*file);
    if (in_place) e = std::move(e).after_recovery_in_place();
    if (room) e = std::move(e).short_of_room(*room);
    return std::unexpected(copy ? std::move(e).with_copy(*copy) : std::move(e));
  }
  // A hot journal of a store from before is rolled back by the first read.
  use_write_ahead_log(*file);
  auto pool = DbPool::open(*file, kMaxConnections, /*create=*/true);
  if (!pool) return std::unexpected(failure(pool.error()));
  if (auto s = create_offline_schema(*pool); !s) {
    pool->close();
    return std::unexpected(failure(s.error()));
  }
  return std::move(*pool);
}

}  // namespace pellam::offline
