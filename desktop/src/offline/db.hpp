// The offline store: one SQLite file per user, opened once at start-up as a
// small pool of connections shared by the offline commands and the sync
// worker. Statements are prepared with positional "?" parameters; rows are
// read by column name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "offline/datetime.hpp"
#include "platform/private_files.hpp"

struct sqlite3;

namespace pellam::offline {

// A failure of the SQL layer: SQLite's extended result code and message, or
// a decoding failure of a row (code -1).
struct DbError {
  int code = 0;
  std::string message;
  int sys_errno = 0;  // the system's error behind it, where one is known

  std::string to_string() const;  // display text
  std::string debug() const;      // DbError { code: .., message: ".." }
};

// A bound parameter or a column value.
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// One result row; columns are looked up by name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::expected<std::string, DbError> text(std::string_view column) const;
  std::expected<std::optional<std::string>, DbError> opt_text(std::string_view column) const;
  std::expected<std::int64_t, DbError> i64(std::string_view column) const;
  // Low 32 bits of the stored integer, as SQLite's own int accessor gives.
  std::expected<std::int32_t, DbError> i32(std::string_view column) const;
  std::expected<UtcDateTime, DbError> datetime(std::string_view column) const;
  std::expected<std::optional<UtcDateTime>, DbError> opt_datetime(std::string_view column) const;

  const Value* find(std::string_view column) const;
  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_.at(i); }

 private:
  friend class Connection;
  std::expected<const Value*, DbError> get(std::string_view column) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_rowid = 0;
};

// The file's lock handed on among one pool's connections. A statement
// that finds it taken waits until another connection's statement ends,
// rather than sleeping in growing steps that a writer committing back to
// back wins every time; and a write about to start a transaction first lets
// those waiting in. So a write waits for about one commit, however long the
// writer goes on. With the WAL a read waits for no writer; in rollback mode
// (where the WAL cannot be had) it waits as a write does. A lock held by
// another process is still polled for.
class LockTurns;

// One open database connection. Not shared between threads at once; the
// pool hands each to one user at a time.
class Connection {
 public:
  // `turns`: shared with the pool's other connections; none for one alone.
  static std::expected<std::unique_ptr<Connection>, DbError> open(const std::filesystem::path& file, bool create,
                                                                  std::shared_ptr<LockTurns> turns = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<ExecResult, DbError> execute(std::string_view sql, const std::vector<Value>& params = {});
  std::expected<std::vector<Row>, DbError> fetch_all(std::string_view sql, const std::vector<Value>& params = {});
  std::expected<std::optional<Row>, DbError> fetch_optional(std::string_view sql,
                                                            const std::vector<Value>& params = {});
  // Hands each row to `each` as it is read, one at a time in one reused Row
  // (`each` may move it away); the first error, of the query or of `each`,
  // ends it.
  using RowFn = std::function<std::expected<void, DbError>(Row&)>;
  std::expected<void, DbError> for_each_row(std::string_view sql, const std::vector<Value>& params,
                                            const RowFn& each);

  // Whether the connection can no longer be trusted (its file was replaced,
  // or a statement met an input/output error or a damaged file) or was left
  // inside a transaction; the pool then closes it instead of handing it out
  // again. A write refused because the folder takes no journal leaves it
  // usable.
  bool unusable() const;

  // How many statements of the pool's other connections ended while the
  // last statement here waited for the file's lock; 0 when it did not wait.
  std::uint64_t statements_waited_behind() const { return waited_behind_; }

 private:
  class Turn;  // one statement's part in the hand-off
  Connection(sqlite3* db, std::shared_ptr<LockTurns> turns) : db_(db), turns_(std::move(turns)) {}
  static int on_busy(void* self, int count);
  DbError last_error(int rc) const;
  sqlite3* db_;
  mutable bool unusable_ = false;
  bool moved_ = false;  // a write was refused: the file at its name is another
  std::shared_ptr<LockTurns> turns_;
  // The wait of the statement running, kept by on_busy.
  bool waiting_ = false;
  std::chrono::steady_clock::time_point wait_began_{};
  std::uint64_t ended_seen_ = 0;      // others' statements ended, as last read
  std::uint64_t ended_at_wait_ = 0;   // and as read when the wait began
  std::uint64_t waited_behind_ = 0;
};

// How long one connection waits for another's write lock before giving up
// with SQLITE_BUSY, and how long a caller waits for a free connection.
inline constexpr std::chrono::milliseconds kBusyTimeout{10000};
inline constexpr std::chrono::milliseconds kAcquireTimeout{30000};

// Shared handle to the connection pool; copies refer to the same pool.
class DbPool {
 public:
  class Lease;

  // Opens the first connection at once (creating the file when `create`).
  static std::expected<DbPool, DbError> open(const std::filesystem::path& file, std::size_t max_connections,
                                             bool create = true);

  // Takes a free connection (opening one while fewer than the maximum are
  // open), waiting at most kAcquireTimeout. When a new connection cannot be
  // opened while others are, it waits for one of those instead.
  std::expected<Lease, DbError> acquire() const;

  // One statement on a connection of its own.
  std::expected<ExecResult, DbError> execute(std::string_view sql, const std::vector<Value>& params = {}) const;
  std::expected<std::vector<Row>, DbError> fetch_all(std::string_view sql,
                                                     const std::vector<Value>& params = {}) const;
  std::expected<std::optional<Row>, DbError> fetch_optional(std::string_view sql,
                                                            const std::vector<Value>& params = {}) const;
  std::expected<void, DbError> for_each_row(std::string_view sql, const std::vector<Value>& params,
                                            const Connection::RowFn& each) const;

  // Runs body inside BEGIN IMMEDIATE ... COMMIT on one connection; rolls
  // back when body (or the commit) fails. wrap turns a DbError of the
  // lease, the begin or the commit into the body's error type.
  template <class F, class W>
  auto transaction(F&& body, W&& wrap) const -> std::invoke_result_t<F, Connection&>;

  // Closes idle connections and refuses new leases.
  void close() const;

  std::size_t open_connections() const;
  const std::filesystem::path& file() const;

  // Project rows deleted by the page's commands, counted so the sync
  // clean-up need not scan the whole queue for items they orphaned after
  // every item: it scans when the count moved since its last scan, and once
  // for each pool (the file may hold such items from an earlier run).
  void note_project_rows_deleted() const;
  std::uint64_t project_row_deletions() const;
  std::optional<std::uint64_t> orphans_scanned_at() const;
  void set_orphans_scanned_at(std::uint64_t deletions) const;

 private:
  struct State;
  explicit DbPool(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class DbPool::Lease {
 public:
  Lease(Lease&& o) noexcept : s_(std::move(o.s_)), conn_(std::move(o.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class DbPool;
  Lease(std::shared_ptr<State> s, std::unique_ptr<Connection> c) : s_(std::move(s)), conn_(std::move(c)) {}
  std::shared_ptr<State> s_;
  std::unique_ptr<Connection> conn_;
};

template <class F, class W>
auto DbPool::transaction(F&& body, W&& wrap) const -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  auto lease = acquire();
  if (!lease) return R(std::unexpect, wrap(lease.error()));
  Connection& c = **lease;
  if (auto b = c.execute("BEGIN IMMEDIATE"); !b) return R(std::unexpect, wrap(b.error()));
  R r = body(c);
  if (!r) {
    (void)c.execute("ROLLBACK");
    return r;
  }
  if (auto cm = c.execute("COMMIT"); !cm) {
    (void)c.execute("ROLLBACK");
    return R(std::unexpect, wrap(cm.error()));
  }
  return r;
}

// The rows of `sql`, each decoded by T::from_row; the first failure ends it.
template <class T>
std::expected<std::vector<T>, DbError> fetch_records(const DbPool& pool, std::string_view sql,
                                                     const std::vector<Value>& params = {}) {
  auto rows = pool.fetch_all(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto r = T::from_row(row);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Opening the store

inline constexpr std::size_t kMaxConnections = 5;

class OfflineDbError {
 public:
  enum class Kind { AppDataDirNotFound, CreateDirFailed, DatabaseError };

  // The input/output failure of creating the store folder.
  struct IoError {
    int os_code = 0;  // errno, 0 when not from the system
    std::string message;
  };

  static OfflineDbError app_data_dir_not_found() { return OfflineDbError(Kind::AppDataDirNotFound, {}, {}); }
  static OfflineDbError create_dir_failed(IoError e) { return OfflineDbError(Kind::CreateDirFailed, std::move(e), {}); }
  static OfflineDbError database_error(DbError e) { return OfflineDbError(Kind::DatabaseError, {}, std::move(e)); }

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  const DbError& db_error() const { return db_; }

  std::string to_string() const;  // "Failed to get app data directory", ...
  std::string debug() const;      // AppDataDirNotFound, CreateDirFailed(..), DatabaseError(..)

  // Where the store is (its folder for CreateDirFailed); empty when unknown.
  const std::filesystem::path& place() const { return place_; }
  // The copy of a damaged store as it was found, kept beside it.
  const std::optional<std::filesystem::path>& kept_copy() const { return kept_copy_; }
  // Whether SQLite's recovery of an interrupted write ran in the store
  // itself before it was found damaged (no room for a copy to check).
  bool recovered_in_place() const { return recovered_in_place_; }
  // Where a lack of room on the store's disk stopped the open (or the copy
  // of a damaged store): what was needed there and what was free, in bytes.
  struct Room {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
  };
  const std::optional<Room>& room() const { return room_; }
  OfflineDbError at(std::filesystem::path place) && {
    place_ = std::move(place);
    return std::move(*this);
  }
  OfflineDbError with_copy(std::filesystem::path copy) && {
    kept_copy_ = std::move(copy);
    return std::move(*this);
  }
  OfflineDbError after_recovery_in_place() && {
    recovered_in_place_ = true;
    return std::move(*this);
  }
  OfflineDbError short_of_room(Room r) && {
    room_ = r;
    return std::move(*this);
  }

 private:
  OfflineDbError(Kind k, IoError io, DbError db) : kind_(k), io_(std::move(io)), db_(std::move(db)) {}
  Kind kind_;
  IoError io_;
  DbError db_;
  std::filesystem::path place_;
  std::optional<std::filesystem::path> kept_copy_;
  bool recovered_in_place_ = false;
  std::optional<Room> room_;
};

// What the user reads beside the error when the store cannot be opened:
// where it is, what was done to it (nothing, or SQLite's recovery), where
// its copy is, and what to do about the cause: damage, a lack of room, a
// permission, or another.
std::string store_failure_help(const OfflineDbError& e);

// The store folder under a base folder: <base>/Norvik/Pellam/db.
std::filesystem::path store_folder(const std::filesystem::path& base);
// Creates the store folder (owner-only) under `base`.
std::expected<std::filesystem::path, platform::FsError> make_store_folder(const std::filesystem::path& base);

// One process per store: the lock file beside pellam.sqlite, held for the
// whole run by the process that uses the store.
inline constexpr std::string_view kStoreLockName = "pellam.lock";
// The lock file of the user's store, its folder made; none when the folder
// cannot be had (opening the store then reports why).
std::optional<std::filesystem::path> prepare_store_lock();
// "sqlite://" + the file's path with every "\" written as "/".
std::string connection_text(const std::filesystem::path& file);
// The database file a connection text names; rejects other schemes.
std::expected<std::filesystem::path, DbError> parse_connection_text(std::string_view text);

// Opens (creating when missing) pellam.sqlite under the local application
// data folder, with a write-ahead log where its folder can hold one, and
// brings its schema up to date.
std::expected<DbPool, OfflineDbError> init_offline_db();
// The same under an explicit base folder (none: the folder is unknown).
std::expected<DbPool, OfflineDbError> init_offline_db_at(const std::optional<std::filesystem::path>& base);

// What the check at the open found.
struct StoreCheck {
  std::optional<std::string> damage;  // none: sound, or not there yet
  // SQLite's recovery (a hot journal's roll-back) ran in the file itself:
  // there was no room beside it for a copy to check first.
  bool recovered_in_place = false;
};

// The check at the open, before anything else writes the file: PRAGMA
// quick_check, and that no table of the schema is missing while another
// holds rows that depend on it (queued items without `project`, projects
// without `sync_queue`); other missing tables are a first start cut short,
// which the schema completes. A hot journal or a WAL would be replayed into
// the file by the first read, so a store that has one is checked on a
// scratch copy; where the disk has no room for that copy, SQLite recovers
// the file in place, as any open would, and the check runs after. A file
// that cannot be read at all is a DbError.
std::expected<StoreCheck, DbError> check_offline_store(const std::filesystem::path& file);

// Keeps a byte-for-byte copy of `file` and of its journal and WAL where
// present, beside it under a name dated `when` (UTC); a copy of the same
// bytes kept by an earlier start is reused. The copy's path.
std::expected<std::filesystem::path, DbError> keep_store_copy(const std::filesystem::path& file,
                                                              std::chrono::system_clock::time_point when);

// The ten schema statements, in the order they run.
const std::vector<std::string>& offline_schema_statements();
std::expected<void, DbError> create_offline_schema(const DbPool& pool);

}  // namespace pellam::offline
