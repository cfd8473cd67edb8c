// The store's pool of connections, shared by the page's commands and the
// sync worker: a lease of one connection at a time, one statement on a
// connection of its own, and transactions that roll back on any failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "offline/connection.hpp"

namespace pellam::offline {

// How many connections the store's pool opens at most.
inline constexpr std::size_t kMaxConnections = 5;

// How long a caller waits for a free connection.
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
  // lease, the begin or the commit into the body's error type. One refused
  // for want of room is run once more where Connection::make_room says it
  // is worth it, so body may run twice.
  template <class F, class W>
  auto transaction(F&& body, W&& wrap) const -> std::invoke_result_t<F, Connection&>;

  // Refuses new leases and closes the idle connections. With a wait, the
  // leased ones are waited for that long: their statements are let run for
  // kCloseLetRun, then interrupted, each closing as it comes back, so the
  // last connection to close writes the WAL into the file (the orderly
  // exit). Whether every connection has closed.
  bool close(std::chrono::milliseconds wait_for_leased = {}) const;
  static constexpr std::chrono::milliseconds kCloseLetRun{500};

  // The WAL is folded into the file once writes pause for a moment (2 s,
  // unless set_fold_idle says otherwise), off the callers' threads and
  // without waiting for a lock or a connection; this asks for it now
  // instead (the sync worker, at the end of a pass). Returns at once.
  void fold_wal() const;
  // The pause before a fold (for tests).
  void set_fold_idle(std::chrono::milliseconds idle) const;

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
  static std::expected<Lease, DbError> acquire_by(const std::shared_ptr<State>& s,
                                                  std::chrono::steady_clock::time_point deadline);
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
  auto once = [&]() -> R {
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
  };
  const std::uint64_t refusals = c.room_refusals();
  R r = once();
  if (!r && c.room_refusals() != refusals && !c.unusable() && c.make_room()) r = once();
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

}  // namespace pellam::offline
