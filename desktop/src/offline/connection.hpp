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

// What a checkpoint left: the frames in the WAL and how many of them are in
// the file now (both -1 when the file has no WAL, or when another
// checkpoint was running), and whether a reader or a writer kept it from
// folding them all or, for Truncate, from cutting the WAL to nothing.
struct WalState {
  bool busy = false;
  std::int64_t frames = -1;
  std::int64_t folded = -1;
};

// How the WAL is folded into the file: as far as no reader needs its frames,
// or all of it and the WAL then cut to nothing, once no reader needs it.
enum class Checkpoint { Passive, Truncate };

// One open database connection. Not shared between threads at once; the
// pool hands each to one user at a time.
//
// A write refused for want of room (the disk full, or the user's quota) is
// tried once more where make_room() gave the WAL's room back, which is
// where a full disk's room usually went: a write that is its own
// transaction here, a transaction by the pool. A read is never tried again.
class Connection {
 public:
  // `turns`: shared with the pool's other connections; none for one alone.
  // `committed`: called after each commit into the WAL. `room_wanted`:
  // called when make_room() could not give the WAL's room back at once (a
  // reader or a writer was in it), so that it is tried again off the
  // caller's path.
  static std::expected<std::unique_ptr<Connection>, DbError> open(const std::filesystem::path& file, bool create,
                                                                  std::shared_ptr<LockTurns> turns = nullptr,
                                                                  std::function<void()> committed = {},
                                                                  std::function<void()> room_wanted = {});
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

  // Folds the WAL into the file as far as can be done at once: it waits for
  // no reader, no writer and no other checkpoint, and what they keep it from
  // is left. Outside a transaction only.
  std::expected<WalState, DbError> checkpoint(Checkpoint how);

  // Statements refused here for want of room so far.
  std::uint64_t room_refusals() const { return room_refusals_; }
  // After a write refused for want of room, one quick try (a Truncate
  // checkpoint, waiting for no one) to fold the WAL into the file and cut
  // it to nothing. Whether the write is worth trying again: the WAL was cut,
  // or all of it is in the file, so that the next write starts it over
  // unless a reader is in it. Where a reader or a writer was in the way it
  // asks `room_wanted` to go on trying.
  bool make_room();

  // Ends the statement running on it as soon as it can, with
  // SQLITE_INTERRUPT, a wait for the file's lock included. From any thread
  // while the connection lives (the orderly exit's close).
  void interrupt();

  // How many statements of the pool's other connections ended while the
  // last statement here waited for the file's lock; 0 when it did not wait.
  std::uint64_t statements_waited_behind() const { return waited_behind_; }

 private:
  class Turn;  // one statement's part in the hand-off
  Connection(sqlite3* db, std::shared_ptr<LockTurns> turns, std::function<void()> committed,
             std::function<void()> room_wanted)
      : db_(db), turns_(std::move(turns)), committed_(std::move(committed)), room_wanted_(std::move(room_wanted)) {}
  static int on_busy(void* self, int count);
  static int on_wal_commit(void* self, sqlite3* db, const char* schema, int frames);
  void wait_when_busy(bool wait);
  DbError last_error(int rc) const;
  // Runs `once`, and again when a write that is its own transaction was
  // refused for want of room, none of its rows was handed on yet, and
  // make_room() says it is worth it.
  template <class Once>
  auto with_room(Once&& once, const bool* handed_rows = nullptr) -> decltype(once());
  std::expected<ExecResult, DbError> execute_once(std::string_view sql, const std::vector<Value>& params);
  std::expected<std::optional<Row>, DbError> fetch_optional_once(std::string_view sql,
                                                                 const std::vector<Value>& params);
  std::expected<void, DbError> for_each_row_once(std::string_view sql, const std::vector<Value>& params,
                                                 const RowFn& each);
  sqlite3* db_;
  mutable bool unusable_ = false;
  mutable std::uint64_t room_refusals_ = 0;
  bool moved_ = false;  // a write was refused: the file at its name is another
  std::shared_ptr<LockTurns> turns_;
  std::function<void()> committed_;
  std::function<void()> room_wanted_;
  bool wrote_ = false;  // the last statement prepared may write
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
// That wait as in force: kBusyTimeout, unless a test made it longer, so
// that a write waiting where it must not waits far past any margin.
std::chrono::milliseconds busy_timeout();
namespace detail {
void set_busy_timeout_for_tests(std::chrono::milliseconds timeout);
}  // namespace detail

// SQLite's automatic checkpoint runs once the WAL holds this many frames.
inline constexpr int kAutoCheckpointFrames = 1000;
// The size a WAL is cut back to when it starts over, at its first commit:
// what it reaches between two automatic checkpoints, kAutoCheckpointFrames
// frames of the store's pages with their headers (about 4 MiB for pages of
// 4096 bytes), so it takes no room from the disk and gives none back in the
// normal run, and a WAL that grew while a long read held its frames does not
// keep that size.
constexpr std::int64_t wal_size_limit(std::int64_t page_size) {
  constexpr std::int64_t kWalHeader = 32, kFrameHeader = 24;
  return kWalHeader + kAutoCheckpointFrames * (kFrameHeader + page_size);
}
// The step the store's file grows by.
inline constexpr int kFileGrowthStep = 1 << 20;

}  // namespace pellam::offline
