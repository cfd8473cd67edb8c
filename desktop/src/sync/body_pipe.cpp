/*
 * Carries a stream of bytes through a ring of fixed-size slots to several stages, each of which
 * reads the slots in order at its own pace. put() fills a slot and hand_on() publishes it to the
 * pool jobs in State::run(), while finish() sends the partial last slot and waits for the stages.
 * The mutex guards the counters; slot bytes are touched outside it. put() and finish() belong to
 * one thread, since fill_ has no lock.
 */
#include "sync/body_pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"

namespace pellam::sync::detail {

// Each job shares ownership of this, so the mutex and condition variable outlast a job's final
// notify even when the pipe is gone.
struct BodyPipe::State {
  Options o;
  std::vector<Stage> stages;
  std::unique_ptr<std::uint8_t[]> ring;
  std::vector<std::size_t> length;  // bytes of each slot handed on
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t handed = 0;         // slots handed on
  std::vector<std::uint64_t> done;  // per stage: slots it is done with
  std::vector<bool> on_caller;      // stages run by the caller
  std::size_t running = 0;          // stage jobs not yet ended
  bool closed = false;              // nothing more will be handed on
  bool stopped = false;             // a stage failed, or the pipe goes
  std::optional<std::string> error;

  // With 4 slots of 100 bytes, slot 6 starts at byte 200.
  std::uint8_t* slot(std::uint64_t i) const { return ring.get() + (i % o.slots) * o.slot; }
  std::uint64_t slowest() const { return done.empty() ? handed : *std::min_element(done.begin(), done.end()); }
  bool all_done() const { return slowest() == handed; }

  void fail(std::string text) {
    if (!error) error = std::move(text);
    stopped = true;
    cv.notify_all();
  }

  void run(std::size_t k) {
    std::unique_lock lk(mu);
    for (;;) {
      rt::wait_off_cpu(cv, lk, [&] { return stopped || done[k] < handed || closed; });
      // Closing alone does not end a job: with handed 3 and done 1 it still works through two
      // slots.
      if (stopped || done[k] == handed) break;
      const std::uint64_t i = done[k];
      const std::span<const std::uint8_t> bytes(slot(i), length[i % o.slots]);
      lk.unlock();
      auto r = stages[k](bytes);
      lk.lock();
      if (!r) {
        fail(std::move(r.error()));
        break;
      }
      ++done[k];
      cv.notify_all();
    }
    --running;
    cv.notify_all();
  }
};

BodyPipe::BodyPipe(std::vector<Stage> stages, Options options) : s_(std::make_shared<State>()) {
  auto& s = *s_;
  s.o = options;
  // A slot count of 0 would divide by zero in slot(), and a slot size of 0 would keep put()
  // looping without progress.
  s.o.slot = std::max<std::size_t>(1, s.o.slot);
  s.o.slots = std::max<std::size_t>(1, s.o.slots);
  s.stages = std::move(stages);
  s.ring = std::make_unique_for_overwrite<std::uint8_t[]>(s.o.slot * s.o.slots);
  s.length.assign(s.o.slots, 0);
  s.done.assign(s.stages.size(), 0);
  s.on_caller.assign(s.stages.size(), false);
  for (std::size_t k = 0; k < s.stages.size(); ++k) {
    {
      std::lock_guard lk(s.mu);
      // Counted before the spawn, because a job that ends at once would otherwise take the count
      // below zero.
      ++s.running;
    }
    if (!rt::blocking_pool().spawn([st = s_, k] { st->run(k); })) {
      std::lock_guard lk(s.mu);
      --s.running;
      s.on_caller[k] = true;
    }
  }
}

BodyPipe::~BodyPipe() {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  s.stopped = true;
  s.cv.notify_all();
  // A stage call in progress is waited for, so no pool job runs a stage after this.
  rt::wait_off_cpu(s.cv, lk, [&] { return s.running == 0; });
}

void BodyPipe::hand_on() {
  auto& s = *s_;
  // Taken before handed grows, after which slot(handed) would name the next slot.
  const std::span<const std::uint8_t> bytes(s.slot(s.handed), fill_);
  std::unique_lock lk(s.mu);
  s.length[s.handed % s.o.slots] = fill_;
  ++s.handed;
  s.cv.notify_all();
  fill_ = 0;
  for (std::size_t k = 0; k < s.stages.size() && !s.stopped; ++k) {
    if (!s.on_caller[k]) continue;
    lk.unlock();
    auto r = s.stages[k](bytes);
    lk.lock();
    if (!r) {
      s.fail(std::move(r.error()));
    } else {
      ++s.done[k];
      s.cv.notify_all();
    }
  }
}

std::expected<void, std::string> BodyPipe::put(std::span<const std::uint8_t> bytes) {
  auto& s = *s_;
  while (!bytes.empty()) {
    if (fill_ == 0) {
      // The next slot must be free: every stage done with what it held.
      std::unique_lock lk(s.mu);
      // With 4 slots, handed 6 and slowest 2, all are in use and the caller waits.
      rt::wait_off_cpu(s.cv, lk, [&] { return s.stopped || s.handed - s.slowest() < s.o.slots; });
      if (s.stopped) return std::unexpected(s.error.value_or(std::string()));
    }
    const std::size_t n = std::min(bytes.size(), s.o.slot - fill_);
    std::memcpy(s.slot(s.handed) + fill_, bytes.data(), n);
    fill_ += n;
    bytes = bytes.subspan(n);
    if (fill_ == s.o.slot) hand_on();
  }
  std::lock_guard lk(s.mu);
  if (s.error) return std::unexpected(*s.error);
  return {};
}

std::expected<void, std::string> BodyPipe::finish() {
  auto& s = *s_;
  if (fill_ > 0) hand_on();
  std::unique_lock lk(s.mu);
  // Set only after the last hand_on(), or an idle job could end before seeing that slot.
  s.closed = true;
  s.cv.notify_all();
  rt::wait_off_cpu(s.cv, lk, [&] { return s.stopped || s.all_done(); });
  if (s.error) return std::unexpected(*s.error);
  return {};
}

}  // namespace pellam::sync::detail
