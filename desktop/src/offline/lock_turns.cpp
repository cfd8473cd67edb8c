#include "offline/lock_turns.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "offline/sqlite_support.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {
namespace {

// How long a write about to start a transaction lets waiting statements go
// first: they need only to take the lock, which is free. The bound is for a
// waiter that cannot get in (another process holds the lock).
constexpr std::chrono::milliseconds kLetInBound{100};

}  // namespace

Connection::Turn::~Turn() {
  wait_over();
  if (!c_.turns_ || !sqlite3_get_autocommit(c_.db_)) return;  // a transaction keeps its locks
  LockTurns& t = *c_.turns_;
  std::lock_guard lk(t.mu);
  ++t.ended;
  if (t.waiting) t.cv.notify_all();
}

int Connection::Turn::prepare(std::string_view sql, sqlite3_stmt** out) {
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

int Connection::Turn::step(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  wait_over();
  return rc;
}

void Connection::Turn::wait_over() {
  if (!c_.waiting_) return;
  LockTurns& t = *c_.turns_;
  std::lock_guard lk(t.mu);
  c_.waiting_ = false;
  c_.waited_behind_ = t.ended - c_.ended_at_wait_;
  --t.waiting;
  t.cv.notify_all();
}

// The busy handler of a pooled connection: waits until a statement of
// another connection ends, or for SQLite's own step when none does (the
// lock may be another process's), up to busy_timeout() for each lock.
int Connection::on_busy(void* self, int count) {
  Connection& c = *static_cast<Connection*>(self);
  if (c.interrupted_.load(std::memory_order_acquire)) return 0;
  LockTurns& t = *c.turns_;
  const auto now = runtime::Clock::now();
  std::unique_lock lk(t.mu);
  // One statement's wait is timed from its start, though SQLite counts
  // each lock's waits from 0.
  if (count == 0 || !c.waiting_) c.wait_began_ = now;
  if (!c.waiting_) {
    // Counted as waiting from here, and tried again at once: a statement
    // that ends from now on wakes this one.
    c.waiting_ = true;
    ++t.waiting;
    c.ended_at_wait_ = c.ended_seen_ = t.ended;
    return 1;
  }
  const auto limit = c.wait_began_ + busy_timeout();
  if (now >= limit) return 0;
  const auto poll = std::min(limit, now + std::chrono::milliseconds(busy_step_ms(count)));
  runtime::wait_until_off_cpu(t.cv, lk, poll, [&] { return t.ended != c.ended_seen_; });
  c.ended_seen_ = t.ended;
  return 1;
}

}  // namespace pellam::offline
