#include "offline/pool.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "offline/lock_turns.hpp"
#include "offline/wal_fold.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {

struct DbPool::State {
  std::filesystem::path file;
  bool create = true;
  std::size_t max = kMaxConnections;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  std::vector<Connection*> leased;  // for close() to interrupt
  std::size_t open = 0;  // idle + leased + being opened
  bool closed = false;
  std::atomic<std::uint64_t> project_deletions{0};
  std::atomic<std::uint64_t> orphans_scanned{0};  // deletions seen by the last scan, plus one; 0: never
  std::shared_ptr<LockTurns> turns = std::make_shared<LockTurns>();
  std::shared_ptr<WalFold> fold;
  std::function<void()> committed;    // each connection's, into `fold`
  std::function<void()> room_wanted;  // likewise
  // Connections close one at a time: a close writes the WAL into the file
  // and removes it only where no other connection is open, so two closing
  // at once would each find the other and leave it.
  std::mutex closing;

  ~State() {
    if (fold) fold->stop();
  }
};

namespace {

// One try at folding the WAL into the file, on a connection free now: it
// waits for no lock and no connection, so the page's calls wait for it at
// most while the emptied WAL is cut to nothing.
WalFold::Outcome fold_once(DbPool::Lease& lease) {
  auto passive = lease->checkpoint(Checkpoint::Passive);
  if (!passive) {
    log::warn(log::targets::kOfflineDb, "Could not fold the offline store's write-ahead log into its file: {}",
              passive.error().message);
    return WalFold::Outcome::Folded;
  }
  if (passive->frames <= 0) return WalFold::Outcome::Folded;  // none, or no WAL
  if (passive->folded < passive->frames) return WalFold::Outcome::Again;
  // All of it is in the file: the WAL gives its room back, unless a reader
  // or a writer is in it now (the next fold, or the next start over, does).
  (void)lease->checkpoint(Checkpoint::Truncate);
  return WalFold::Outcome::Folded;
}

}  // namespace

std::expected<DbPool, DbError> DbPool::open(const std::filesystem::path& file, std::size_t max_connections,
                                            bool create) {
  auto s = std::make_shared<State>();
  s->file = file;
  s->create = create;
  s->max = max_connections ? max_connections : 1;
  s->fold = std::make_shared<WalFold>([weak = std::weak_ptr<State>(s)] {
    auto state = weak.lock();
    if (!state) return WalFold::Outcome::Gone;
    auto lease = acquire_by(state, std::chrono::steady_clock::now());
    if (!lease) return lease.error().code == SQLITE_MISUSE ? WalFold::Outcome::Gone : WalFold::Outcome::Again;
    return fold_once(*lease);
  });
  s->committed = [fold = s->fold] { fold->committed(); };
  s->room_wanted = [fold = s->fold] { fold->room_wanted(); };
  auto first = Connection::open(file, create, s->turns, s->committed, s->room_wanted);
  if (!first) return std::unexpected(first.error());
  s->idle.push_back(std::move(*first));
  s->open = 1;
  return DbPool(std::move(s));
}

std::expected<DbPool::Lease, DbError> DbPool::acquire() const {
  return acquire_by(s_, std::chrono::steady_clock::now() + kAcquireTimeout);
}

std::expected<DbPool::Lease, DbError> DbPool::acquire_by(const std::shared_ptr<State>& s,
                                                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(s->mu);
  auto ready = [&] { return s->closed || !s->idle.empty() || s->open < s->max; };
  if (!runtime::wait_until_off_cpu(s->cv, lk, deadline, ready))
    return std::unexpected(DbError{SQLITE_BUSY, "pool timed out while waiting for an open connection"});
  if (s->closed) return std::unexpected(DbError{SQLITE_MISUSE, "attempted to acquire a connection on a closed pool"});
  if (s->idle.empty()) {
    ++s->open;
    lk.unlock();
    auto c = Connection::open(s->file, s->create, s->turns, s->committed, s->room_wanted);
    lk.lock();
    if (c) {
      s->leased.push_back(c->get());
      return Lease(s, std::move(*c));
    }
    --s->open;
    s->cv.notify_all();
    // A disk that refuses new connections for a while (read-only, failing)
    // still serves on those already open: wait for one of them.
    runtime::wait_until_off_cpu(s->cv, lk, deadline, [&] { return s->closed || !s->idle.empty() || s->open == 0; });
    if (s->closed) return std::unexpected(DbError{SQLITE_MISUSE, "attempted to acquire a connection on a closed pool"});
    if (s->idle.empty()) return std::unexpected(c.error());
  }
  auto c = std::move(s->idle.back());
  s->idle.pop_back();
  s->leased.push_back(c.get());
  return Lease(s, std::move(c));
}

DbPool::Lease::~Lease() {
  if (!s_ || !conn_) return;
  std::unique_lock lk(s_->mu);
  std::erase(s_->leased, conn_.get());
  if (s_->closed || conn_->unusable()) {
    // Still counted open while it closes, so that close() waits for it.
    auto conn = std::move(conn_);
    lk.unlock();
    {
      std::lock_guard one_at_a_time(s_->closing);
      conn.reset();
    }
    lk.lock();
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

void DbPool::fold_wal() const { s_->fold->fold_soon(); }

void DbPool::set_fold_idle(std::chrono::milliseconds idle) const { s_->fold->set_idle(idle); }

bool DbPool::close(std::chrono::milliseconds wait_for_leased) const {
  s_->fold->stop();
  std::vector<std::unique_ptr<Connection>> drop;
  std::unique_lock lk(s_->mu);
  s_->closed = true;
  s_->open -= s_->idle.size();
  drop.swap(s_->idle);
  s_->cv.notify_all();
  lk.unlock();
  {
    // Outside the pool's lock: a close may write the WAL into the file.
    std::lock_guard one_at_a_time(s_->closing);
    drop.clear();
  }
  lk.lock();
  const auto start = runtime::Clock::now();
  const auto end = start + wait_for_leased;
  auto all_closed = [&] { return s_->open == 0; };
  runtime::wait_until_off_cpu(s_->cv, lk, std::min(end, start + kCloseLetRun), all_closed);
  // A statement ended early answers its caller with an error; a new one on
  // the same lease (a transaction's next) is interrupted in the next round.
  while (!all_closed() && runtime::Clock::now() < end) {
    for (Connection* c : s_->leased) c->interrupt();
    runtime::wait_until_off_cpu(s_->cv, lk, std::min(end, runtime::Clock::now() + std::chrono::milliseconds(50)),
                                all_closed);
  }
  return all_closed();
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

}  // namespace pellam::offline
