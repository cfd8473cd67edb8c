// Channels between tasks: a bounded queue with many senders and one
// receiver, and a broadcast channel that every subscriber reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/cpu_places.hpp"

namespace pellam::runtime {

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
    wait_off_cpu(s_->not_full, lk, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    if (!s_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    s_->items.push_back(std::move(value));
    s_->not_empty.notify_one();
    return {};
  }

  // Like send, but gives up after timeout; the value comes back in the error.
  std::expected<void, SendError<T>> send_for(T value, Clock::duration timeout) {
    if (!s_) return std::unexpected(SendError<T>{std::move(value)});
    std::unique_lock lk(s_->mu);
    bool ok = wait_until_off_cpu(s_->not_full, lk, deadline_in(timeout),
                                 [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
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
  // The reference goes only after the lock is released: when it is the
  // last one, it takes the mutex with it.
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) s_->not_empty.notify_all();
    }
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
    wait_off_cpu(s_->not_empty, lk, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(lk);
  }

  // Waits at most `timeout`; the error says whether the time ran out or
  // every sender is gone with nothing left (Closed).
  std::expected<T, RecvTimeoutError> recv_for(Clock::duration timeout) {
    if (!s_) return std::unexpected(RecvTimeoutError::Closed);
    std::unique_lock lk(s_->mu);
    wait_until_off_cpu(s_->not_empty, lk, deadline_in(timeout), [&] { return !s_->items.empty() || s_->senders == 0; });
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
    return recv_until(deadline_in(timeout));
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
      if (!wait_until_off_cpu(s_->cv, lk, *deadline, ready))
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Timeout, 0});
    } else {
      wait_off_cpu(s_->cv, lk, ready);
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
  // As Sender::detach: the last reference takes the mutex with it.
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->receivers;
    }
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

}  // namespace pellam::runtime
