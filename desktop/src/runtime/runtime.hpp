// The program's small runtime: worker threads for tasks, a blocking pool for
// file work, channels, a notify-one signal, cancellation and timers.
//
// Tasks are plain blocking functions: a task that "awaits" something simply
// blocks its worker. Both pools therefore grow on demand (an idle worker is
// reused, otherwise a new one starts, off the spawning thread), so a
// long-running task never starves the others and tasks waiting on each
// other cannot deadlock the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellam::rt {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Pools

class TaskPool {
 public:
  // How far below the creating thread's priority pool threads run (nice).
  static constexpr int kNiceSteps = 10;
  // max_threads bounds the pool; work beyond it waits in a queue.
  TaskPool(std::string name, std::size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues job for a worker. False when the pool is shutting down (job
  // dropped). The caller only queues and wakes a worker: new workers are
  // started by the pool's own starter thread, never on the caller's thread
  // (the main loop spawns tasks). Only the first spawn starts that thread.
  bool spawn(std::function<void()> job);

  // Stops accepting work, lets queued and running jobs finish, joins workers.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void worker_loop();
  void starter_loop();
  // More queued jobs than idle or starting workers, and room for one more.
  bool needs_worker() const;
  bool start_starter();

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // workers wait here for jobs
  std::condition_variable grow_cv_;  // the starter waits here for need
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::thread starter_;
  std::size_t idle_ = 0;      // workers waiting for a job
  std::size_t starting_ = 0;  // started, not yet waiting for a job
  std::size_t workers_ = 0;   // started or being started
  bool stopping_ = false;
};

// The asynchronous runtime's worker threads (all tasks).
TaskPool& workers();
// The blocking pool (file reads, writes, hashing, opening the store).
TaskPool& blocking_pool();

// Starts a detached task on the worker threads.
inline bool spawn(std::function<void()> job) { return workers().spawn(std::move(job)); }

struct JoinError {
  std::string message = "background task failed";
};

// Runs f on `pool` and waits for its result. A job that could not run or
// that threw gives JoinError ("background task failed").
template <class F>
auto spawn_blocking_on(TaskPool& pool, F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>>, JoinError> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value{};
  };
  auto slot = std::make_shared<Slot>();
  auto job = [slot, fn = std::forward<F>(f)]() mutable {
    bool failed = false;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        slot->value.emplace(fn());
      }
    } catch (...) {
      failed = true;
    }
    std::lock_guard lk(slot->mu);
    slot->failed = failed;
    slot->done = true;
    slot->cv.notify_all();
  };
  if (!pool.spawn(std::move(job))) return std::unexpected(JoinError{});
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->done; });
  if (slot->failed) return std::unexpected(JoinError{});
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*slot->value);
  }
}

// Runs f on the blocking pool and waits for its result. A job that could not
// run or that threw gives JoinError ("background task failed").
template <class F>
auto spawn_blocking(F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>>, JoinError> {
  return spawn_blocking_on(blocking_pool(), std::forward<F>(f));
}

// ---------------------------------------------------------------------------
// Bounded multi-producer, single-consumer queue.
// send() waits while the queue is full and fails (giving the value back)
// once the receiver is gone; recv() gives none once every sender is gone and
// the queue is empty.

template <class T>
struct SendError {
  T value;
};

enum class RecvTimeoutError { Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  std::expected<void, SendError<T>> send(T value) {
    if (!s_) return std::unexpected(SendError<T>{std::move(value)});
    std::unique_lock lk(s_->mu);
    s_->not_full.wait(lk, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    if (!s_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    s_->items.push_back(std::move(value));
    s_->not_empty.notify_one();
    return {};
  }

  // Like send, but gives up after timeout; the value comes back in the error.
  std::expected<void, SendError<T>> send_for(T value, Clock::duration timeout) {
    if (!s_) return std::unexpected(SendError<T>{std::move(value)});
    std::unique_lock lk(s_->mu);
    bool ok = s_->not_full.wait_for(lk, timeout, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    if (!ok || !s_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    s_->items.push_back(std::move(value));
    s_->not_empty.notify_one();
    return {};
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

  std::size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) s_->not_empty.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value; none once all senders are gone and nothing is left.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->not_empty.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(lk);
  }

  // Waits at most `timeout`; the error says whether the time ran out or
  // every sender is gone with nothing left (Closed).
  std::expected<T, RecvTimeoutError> recv_for(Clock::duration timeout) {
    if (!s_) return std::unexpected(RecvTimeoutError::Closed);
    std::unique_lock lk(s_->mu);
    s_->not_empty.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (auto v = take(lk)) return std::move(*v);
    return std::unexpected(s_->senders == 0 ? RecvTimeoutError::Closed : RecvTimeoutError::Timeout);
  }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    return take(lk);
  }

  // True once every sender is gone and nothing is left to receive.
  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }

  // Drops the receiving end: waiting and later senders fail.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
      s_->not_full.notify_all();
    }
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->not_full.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Broadcast channel: every receiver sees every value sent after it
// subscribed. The channel keeps the last `capacity` values; a receiver that
// falls further behind loses the oldest ones and is told how many (Lagged).

struct BroadcastRecvError {
  enum class Kind { Lagged, Closed, Timeout } kind;
  std::size_t skipped = 0;  // for Lagged
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> ring;          // the last `capacity` values
  std::size_t first_seq = 0;   // sequence number of ring.front()
  std::size_t next_seq = 0;    // sequence number of the next value sent
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    detach();
    s_ = std::move(o.s_);
    pos_ = o.pos_;
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  std::expected<T, BroadcastRecvError> recv() { return recv_until(std::nullopt); }
  std::expected<T, BroadcastRecvError> recv_for(Clock::duration timeout) {
    return recv_until(Clock::now() + timeout);
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::size_t pos) : s_(std::move(s)), pos_(pos) {}
  std::expected<T, BroadcastRecvError> recv_until(std::optional<Clock::time_point> deadline) {
    if (!s_) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    std::unique_lock lk(s_->mu);
    auto ready = [&] { return pos_ < s_->next_seq || s_->senders == 0; };
    if (deadline) {
      if (!s_->cv.wait_until(lk, *deadline, ready))
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Timeout, 0});
    } else {
      s_->cv.wait(lk, ready);
    }
    if (pos_ < s_->first_seq) {
      std::size_t skipped = s_->first_seq - pos_;
      pos_ = s_->first_seq;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, skipped});
    }
    if (pos_ >= s_->next_seq) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    T v = s_->ring[pos_ - s_->first_seq];
    ++pos_;
    return v;
  }
  void detach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->receivers;
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::size_t pos_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    s_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) s_->cv.notify_all();
  }

  // Number of receivers that will see the value; 0 means nobody listens
  // (the value is still kept for nobody and dropped in time).
  std::size_t send(T value) {
    std::lock_guard lk(s_->mu);
    s_->ring.push_back(std::move(value));
    ++s_->next_seq;
    if (s_->ring.size() > s_->capacity) {
      s_->ring.pop_front();
      ++s_->first_seq;
    }
    s_->cv.notify_all();
    return s_->receivers;
  }

  BroadcastReceiver<T> subscribe() {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

// ---------------------------------------------------------------------------
// Notify-one signal storing at most one permit: notify_one() wakes one
// waiter, or, when nobody waits, makes the next wait return at once. Several
// notifications while nobody waits still store a single permit.

class Notify {
 public:
  void notify_one();
  void wait();
  // True when woken (or a permit was stored), false on timeout.
  bool wait_for(Clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// ---------------------------------------------------------------------------
// Cancellation token: copies share one flag.

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Waits until cancelled or the timeout passes; true when cancelled.
  bool wait_for(Clock::duration timeout) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// Timers

inline void sleep_for(Clock::duration d) { std::this_thread::sleep_for(d); }

// Sleeps for d unless the token is cancelled first; true when the full time passed.
inline bool sleep_for(Clock::duration d, const CancellationToken& token) { return !token.wait_for(d); }

// The time the timers go by. The program uses the steady clock; tests give
// one of their own (ManualClock) so that schedules are checked without
// depending on how fast the machine is.
class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual Clock::time_point now() = 0;
  // Waits until `t` or until `token` (may be null) is cancelled; true when cancelled.
  virtual bool wait_until(Clock::time_point t, const CancellationToken* token) = 0;
};
TimerClock& steady_timer_clock();

// Time that moves only when waited on: wait_until jumps to its deadline at
// once and records how long it "slept". For tests of schedules.
class ManualClock final : public TimerClock {
 public:
  Clock::time_point now() override;
  bool wait_until(Clock::time_point t, const CancellationToken* token) override;
  void advance(Clock::duration d);
  // The waits so far, each the time it skipped.
  std::vector<Clock::duration> waits() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{};
  std::vector<Clock::duration> waits_;
};

// Fixed-period ticks; the first tick is immediate. A tick that comes late
// does not shift the schedule: missed ticks fire at once, one after another,
// until the schedule is caught up.
class Interval {
 public:
  explicit Interval(Clock::duration period, TimerClock& clock = steady_timer_clock())
      : clock_(&clock), period_(period), next_(clock.now()) {}
  void tick();
  // Like tick(), but returns false at once when the token is cancelled.
  bool tick(const CancellationToken& token);
  Clock::time_point next_deadline() const { return next_; }

 private:
  TimerClock* clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace pellam::rt
