// One open connection to the store's file: statements with positional "?"
// parameters, rows read one at a time or all at once, and the hand-off of
// the file's lock among the connections of one pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "offline/sql_value.hpp"

struct sqlite3;

namespace pellam::offline {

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

  // Ends the statement running on it as soon as it can, with
  // SQLITE_INTERRUPT, a wait for the file's lock included. From any thread
  // while the connection lives (the orderly exit's close).
  void interrupt();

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
  std::atomic<bool> interrupted_{false};
};

// How long one connection waits for another's write lock before giving up
// with SQLITE_BUSY.
inline constexpr std::chrono::milliseconds kBusyTimeout{10000};

}  // namespace pellam::offline
