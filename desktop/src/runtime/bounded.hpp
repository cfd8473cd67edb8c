// Blocking calls that whoever waits for them may give up. A read of a share
// that stalls can take any time, and no system call can be made to return
// early, so the waiter waits only until its deadline or its cancel and the
// call goes on alone until it returns. What such a call uses it owns (or
// shares), so nothing it touches goes away under it.
//
// Given-up calls still inside their blocking part are counted in a ledger;
// past the ledger's cap a new bounded call is refused at once. A share that
// never answers thus holds at most the cap's threads, however often it is
// tried, and each of them ends on its own when its call returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

// Given-up calls still inside their blocking part.
class StuckCalls {
 public:
  explicit StuckCalls(std::size_t cap) : cap_(cap) {}
  bool full() const { return count_.load() >= cap_; }
  std::size_t count() const { return count_.load(); }
  std::size_t cap() const { return cap_; }
  void add(std::size_t n) { count_.fetch_add(n); }
  void remove(std::size_t n) { count_.fetch_sub(n); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> count_{0};
};

// The ledger of bounded calls that name none: the transfers' file reads.
StuckCalls& default_stuck_calls();
inline constexpr std::size_t kDefaultStuckCap = 16;

struct Bound {
  Clock::time_point deadline = Clock::time_point::max();
  const CancellationToken* cancel = nullptr;  // looked at every kCancelLook
  StuckCalls* ledger = nullptr;               // none: default_stuck_calls()

  static Bound within(Clock::duration d, const CancellationToken* cancel = nullptr) {
    return Bound{Clock::now() + d, cancel, nullptr};
  }
  bool unbounded() const { return deadline == Clock::time_point::max() && !cancel; }
  StuckCalls& stuck() const { return ledger ? *ledger : default_stuck_calls(); }
  // Refused before trying: the ledger is at its cap.
  bool refused() const { return !unbounded() && stuck().full(); }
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
    while (!pred()) {
      if (b.cancel && b.cancel->is_cancelled()) return give_up(b, GivenUp::Cancelled);
      const auto now = Clock::now();
      if (now >= b.deadline) return give_up(b, GivenUp::Deadline);
      auto until = b.deadline;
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

// Runs f on a thread of its own and waits for its value within `b`. What f
// throws is thrown here. Given up, f goes on alone and its value is dropped:
// f must own what it uses. Refused at once while the ledger is at its cap.
template <class F>
auto run_bounded(const Bound& b, F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>>, GivenUp> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  static_assert(!std::is_void_v<R>, "a bounded call gives a value");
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
  if (!spawn_bounded(std::move(job))) return std::unexpected(GivenUp::NoThread);
  std::unique_lock lk(slot->mu);
  if (auto w = slot->wait(lk, b, [&] { return slot->done; }); !w) return std::unexpected(w.error());
  if (slot->failure) std::rethrow_exception(slot->failure);
  return std::move(*slot->value);
}

}  // namespace pellam::runtime
