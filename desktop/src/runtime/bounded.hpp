// Blocking calls that whoever waits for them may give up. A read of a share
// that stalls can take any time, and no system call can be made to return
// early, so the waiter waits only until its deadline or its cancel and the
// call goes on alone until it returns. What such a call uses it owns (or
// shares), so nothing it touches goes away under it.
//
// Given-up calls still inside their blocking part are counted in a ledger;
// past the ledger's cap a new bounded call is refused at once. A share that
// never answers thus holds at most the cap's threads, however often it is
// tried, and each of them ends on its own when its call returns. File reads
// are counted per file system, so a dead share refuses only its own reads,
// and all of them together again within a cap on the whole.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/signal.hpp"

namespace pellam::runtime {

class TaskPool;

// Why a bounded wait ended without its call.
enum class GivenUp {
  Deadline,
  Cancelled,
  TooManyStuck,  // the ledger's cap of stuck calls was reached: not tried
  NoThread,      // the pool could not take the call
};
// "reading the file took too long", "the read was cancelled", "too many
// reads that never answered are still waiting", "background task failed".
std::string_view given_up_text(GivenUp why);

// Given-up calls still inside their blocking part; one within a `whole`
// counts there too, and is full when the whole is.
class StuckCalls {
 public:
  explicit StuckCalls(std::size_t cap, StuckCalls* whole = nullptr) : cap_(cap), whole_(whole) {}
  bool full() const { return count_.load() >= cap_ || (whole_ && whole_->full()); }
  std::size_t count() const { return count_.load(); }
  std::size_t cap() const { return cap_; }
  void add(std::size_t n) {
    count_.fetch_add(n);
    if (whole_) whole_->add(n);
  }
  void remove(std::size_t n) {
    count_.fetch_sub(n);
    if (whole_) whole_->remove(n);
  }

 private:
  const std::size_t cap_;
  StuckCalls* const whole_;
  std::atomic<std::size_t> count_{0};
};

// The whole of the file reads' ledgers (the transfers'): every file system's
// stuck reads, and those of calls that name no file system.
StuckCalls& default_stuck_calls();
inline constexpr std::size_t kDefaultStuckCap = 64;
// The ledger of one file system, by its device number (st_dev), within
// the whole; made on first use, kept for the process.
StuckCalls& stuck_calls_on_device(std::uint64_t device);
inline constexpr std::size_t kStuckCapPerFileSystem = 16;
// The device number of the file system `path`'s data is on, as the mount
// table names it, links followed: links are read only on file systems that
// answer locally and have no stuck calls, and from a share on the rest of
// the path is taken by its name, so no share (it may be the one that never
// answers) is touched. 0 when the table cannot be read.
std::uint64_t file_system_of(const std::filesystem::path& path);
// How often the mount table was read: once, and again after each change.
std::size_t mount_table_reads();

// At most this many threads wait in blocking calls on one file system at
// any moment, given up or not, and at most this many of its files are open
// for bounded reads: further calls there wait in line within their own
// bound, holding neither a thread nor a descriptor.
inline constexpr std::size_t kInFlightCapPerFileSystem = kStuckCapPerFileSystem;

// How long a read of a local file (an open, a listing, a look-up, a block
// of its data) may go unanswered before the transfers give it up with
// "reading the file took too long"; tests shorten it.
inline constexpr std::chrono::seconds kReadIdleLimit{60};
Clock::duration read_idle_limit();
void set_read_idle_limit_for_tests(Clock::duration limit);

struct Bound {
  Clock::time_point deadline = Clock::time_point::max();
  const CancellationToken* cancel = nullptr;  // looked at every kCancelLook
  StuckCalls* ledger = nullptr;               // none: the file system's below, or the whole's
  // Each wait gives up once it has gone this long without its answer.
  Clock::duration idle = Clock::duration::max();
  // The file system the call is on: a device number (an open file's), or
  // else a path on it; neither: the call is counted in the whole alone.
  std::optional<std::uint64_t> device;
  std::filesystem::path on;

  static Bound within(Clock::duration d, const CancellationToken* cancel = nullptr) {
    return Bound{Clock::now() + d, cancel, nullptr};
  }
  // A read of a local file: within the read idle limit and `cancel`.
  static Bound reading(const CancellationToken* cancel = nullptr) {
    return Bound{Clock::time_point::max(), cancel, nullptr, read_idle_limit()};
  }
  // The same bound for a call on the file system of `path`, unless the
  // bound already names its ledger or file system.
  Bound at(const std::filesystem::path& path) const {
    Bound b = *this;
    if (!b.ledger && !b.device && b.on.empty()) b.on = path;
    return b;
  }
  Bound on_device(std::uint64_t dev) const {
    Bound b = *this;
    if (!b.ledger && !b.device) b.device = dev;
    return b;
  }
  bool unbounded() const {
    return deadline == Clock::time_point::max() && !cancel && idle == Clock::duration::max();
  }
  // The deadline of a wait that starts now.
  Clock::time_point wait_deadline() const {
    const auto now = Clock::now();
    if (idle != Clock::duration::max() && (deadline <= now || idle < deadline - now)) return std::min(deadline, now + idle);
    return deadline;
  }
  // The same bound with a path's file system looked up once, as a device.
  Bound resolved() const {
    Bound b = *this;
    if (!b.ledger && !b.device && !b.on.empty()) b.device = file_system_of(b.on);
    return b;
  }
  // Calls within this bound wait in line on their file system.
  bool in_line() const { return device && !ledger && !unbounded(); }
  // The ledger of this call (a path's file system is looked up here).
  StuckCalls& stuck() const;
  // Refused before trying: the ledger, or the whole, is at its cap.
  bool refused() const;
};

// Where one waiter meets the threads doing its blocking calls. The calls'
// state changes under `mu` and is announced on `cv`; each call brackets its
// blocking part with enter() and leave(), the waiter waits with wait().
class BoundedWait {
 public:
  std::mutex mu;
  std::condition_variable cv;

  // Under mu: a call about to block. False once the waiter has given up:
  // the call should not start.
  bool enter() {
    if (given_up_) return false;
    ++inside_;
    return true;
  }
  // Under mu: the call is back; wakes the waiter.
  void leave() {
    --inside_;
    if (given_up_ && ledger_) ledger_->remove(1);
    cv.notify_all();
  }
  bool given_up() const { return given_up_; }

  // Under lk (on mu): waits for pred, the deadline or the cancel, off the
  // CPU. Giving up counts the calls still inside in the bound's ledger
  // until each leaves. An unbounded wait never gives up.
  template <class Pred>
  std::expected<void, GivenUp> wait(std::unique_lock<std::mutex>& lk, const Bound& b, Pred pred) {
    if (given_up_) return std::unexpected(why_);
    if (b.unbounded()) {
      wait_off_cpu(cv, lk, pred);
      return {};
    }
    const auto deadline = b.wait_deadline();
    while (!pred()) {
      if (b.cancel && b.cancel->is_cancelled()) return give_up(b, GivenUp::Cancelled);
      const auto now = Clock::now();
      if (now >= deadline) return give_up(b, GivenUp::Deadline);
      auto until = deadline;
      if (b.cancel && until - now > kCancelLook) until = now + kCancelLook;
      wait_until_off_cpu(cv, lk, until, pred);
    }
    return {};
  }

 private:
  std::unexpected<GivenUp> give_up(const Bound& b, GivenUp why) {
    given_up_ = true;
    why_ = why;
    ledger_ = &b.stuck();
    if (inside_) ledger_->add(inside_);
    return std::unexpected(why);
  }

  std::size_t inside_ = 0;
  bool given_up_ = false;
  GivenUp why_ = GivenUp::Deadline;
  StuckCalls* ledger_ = nullptr;
};

namespace detail {
// The pool bounded calls run on: threads made on demand within the thread
// budget (its first one needs none of it), ended once idle.
TaskPool& bounded_pool();
}  // namespace detail
// Queues a job of a bounded call on that pool: one whose waiter brackets
// its blocking part and waits for it as above. False when it cannot run.
bool spawn_bounded(std::function<void()> job);
// The same for a call on the file system `device`: it runs once fewer than
// kInFlightCapPerFileSystem of that file system's calls are running, in the
// order queued. A job no longer `wanted` when its turn comes (its waiter
// gave up) is dropped unrun.
bool spawn_bounded_on(std::uint64_t device, std::function<void()> job, std::function<bool()> wanted = {});
// A place for one file open on the file system `b` names, held until the
// value goes, waited for within `b` (refused while its ledger is full).
// None is needed, and an empty value given at once, for a bound that waits
// in no line.
std::expected<std::shared_ptr<void>, GivenUp> hold_file_place(const Bound& b);

// Runs f on a thread of its own and waits for its value within `b`. What f
// throws is thrown here. Given up, f goes on alone and its value is dropped:
// f must own what it uses. Refused at once while the ledger is at its cap.
template <class F>
auto run_bounded(const Bound& bound, F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>>, GivenUp> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  static_assert(!std::is_void_v<R>, "a bounded call gives a value");
  const Bound b = bound.resolved();
  if (b.refused()) return std::unexpected(GivenUp::TooManyStuck);
  struct Slot : BoundedWait {
    std::optional<R> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  auto job = [slot, fn = std::forward<F>(f)]() mutable {
    {
      std::lock_guard lk(slot->mu);
      if (!slot->enter()) return;
    }
    std::optional<R> value;
    std::exception_ptr failure;
    try {
      value.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lk(slot->mu);
    slot->value = std::move(value);
    slot->failure = std::move(failure);
    slot->done = true;
    slot->leave();
  };
  const bool spawned = b.in_line() ? spawn_bounded_on(*b.device, std::move(job),
                                                      [slot] {
                                                        std::lock_guard lk(slot->mu);
                                                        return !slot->given_up();
                                                      })
                                    : spawn_bounded(std::move(job));
  if (!spawned) return std::unexpected(GivenUp::NoThread);
  std::unique_lock lk(slot->mu);
  if (auto w = slot->wait(lk, b, [&] { return slot->done; }); !w) return std::unexpected(w.error());
  if (slot->failure) std::rethrow_exception(slot->failure);
  return std::move(*slot->value);
}

// What stat(2) tells of `path`, links followed, asked by a bounded call on
// the path's file system (unless `bound` names another ledger).
struct PathStatus {
  bool exists = false;  // the stat answered: something is there
  bool regular = false;
  std::uint64_t size = 0;
};
std::expected<PathStatus, GivenUp> stat_within(const std::filesystem::path& path, const Bound& bound);

}  // namespace pellam::runtime
