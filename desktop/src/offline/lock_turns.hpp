// The file's lock handed on among one pool's connections: what the
// connections share, and each statement's part in it. Internal to the
// offline library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "offline/connection.hpp"

struct sqlite3_stmt;

namespace pellam::offline {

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
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Preparing may wait for the lock too (to read the schema). A write that
  // would start a transaction waits first for statements already waiting:
  // taking the lock back at once, as a writer going from one commit to the
  // next does, would leave them waiting however long it goes on.
  int prepare(std::string_view sql, sqlite3_stmt** out);
  int step(sqlite3_stmt* s);

 private:
  // The lock is had (or given up on): no longer one of those waiting.
  void wait_over();
  Connection& c_;
};

}  // namespace pellam::offline
