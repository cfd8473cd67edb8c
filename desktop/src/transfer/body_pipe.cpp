/*
 * Moves bytes from one producing thread through a ring of slots to several consumers, each with
 * its own count of finished slots. put fills the slot numbered handed without the lock, hand_on
 * publishes it by raising handed under the lock, and catch_up brings a stage's done count up to
 * handed. The lag of the slowest stage decides when a slot may be filled again. Stage progress,
 * closing and failure are all announced on one condition variable. finish comes after the last
 * put, because it closes the pipe.
 */
#include "transfer/body_pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

namespace pellam::transfer::detail {

struct BodyPipe::State {
  Options o;
  std::vector<Stage> stages;
  std::unique_ptr<std::uint8_t[]> ring;
  std::vector<std::size_t> length;  // bytes of each slot handed on
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t handed = 0;         // slots handed on
  std::vector<std::uint64_t> done;  // per stage: slots it is done with
  std::vector<bool> mine;           // per stage: the receiving thread runs it
  bool closed = false;              // nothing more will be handed on
  bool stopped = false;             // a stage failed, or the pipe goes
  std::optional<std::string> error;

  // i is a running count, not an index: with 8 slots, slot number 10 lies at ring index 2.
  std::uint8_t* slot(std::uint64_t i) const { return ring.get() + (i % o.slots) * o.slot; }
  // With no stages this equals handed, so neither put nor finish has anything to wait for.
  std::uint64_t slowest() const { return done.empty() ? handed : *std::min_element(done.begin(), done.end()); }
  bool all_done() const { return slowest() == handed; }

  // Call with mu held. The first error is kept and later ones are dropped.
  void fail(std::string text) {
    if (!error) error = std::move(text);
    stopped = true;
    cv.notify_all();
  }

  // Runs stage k over the slots handed on that it has not had; lk is let go
  // while the stage runs.
  void catch_up(std::size_t k, std::unique_lock<std::mutex>& lk) {
    while (!stopped && done[k] < handed) {
      const std::uint64_t i = done[k];
      const std::span<const std::uint8_t> bytes(slot(i), length[i % o.slots]);
      // Reading the slot unlocked is sound because done[k] still counts it as unfinished, which
      // keeps put from refilling it.
      lk.unlock();
      auto r = stages[k](bytes);
      lk.lock();
      if (!r) {
        fail(std::move(r.error()));
        return;
      }
      ++done[k];
      cv.notify_all();
    }
  }

  // Stage k's job.
  void run(std::size_t k) {
    std::unique_lock lk(mu);
    for (;;) {
      runtime::wait_off_cpu(cv, lk, [&] { return stopped || done[k] < handed || closed; });
      // closed alone does not end the job: slots handed on before the close are still worked off
      // first.
      if (stopped || done[k] == handed) break;
      catch_up(k, lk);
    }
  }
};

BodyPipe::BodyPipe(std::vector<Stage> stages, Options options) : s_(std::make_shared<State>()) {
  auto& s = *s_;
  s.o = std::move(options);
  // Both sizes must be at least 1: zero slots would divide by zero in slot(), and a zero slot size
  // would keep put looping without progress.
  s.o.slot = std::max<std::size_t>(1, s.o.slot);
  s.o.slots = std::max<std::size_t>(1, s.o.slots);
  s.stages = std::move(stages);
  s.ring = std::make_unique_for_overwrite<std::uint8_t[]>(s.o.slot * s.o.slots);
  s.length.assign(s.o.slots, 0);
  s.done.assign(s.stages.size(), 0);
  s.mine.assign(s.stages.size(), false);
  // The callbacks hold the State by shared_ptr, so a job that starts late still finds it alive.
  jobs_ = std::make_unique<runtime::ClaimableJobs>(
      s.stages.size(), [st = s_](std::size_t k) { st->run(k); },
      [st = s_](std::size_t, const std::string& error) {
        std::lock_guard lk(st->mu);
        st->fail(error);
      });
  auto& pool = s.o.pool ? *s.o.pool : runtime::blocking_pool();
  if (jobs_->start(pool, s.stages.size()) < s.stages.size()) {
    std::unique_lock lk(s.mu);
    take_over_unstarted(lk);
  }
}

BodyPipe::~BodyPipe() {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  s.stopped = true;
  s.cv.notify_all();
  // Released before stop, since a running stage needs mu again to finish.
  lk.unlock();
  // A job that starts from now on finds no stage to run and ends.
  jobs_->stop();
}

void BodyPipe::take_over_unstarted(std::unique_lock<std::mutex>& lk) {
  auto& s = *s_;
  for (std::size_t k = 0; k < s.stages.size(); ++k) {
    if (s.mine[k] || !jobs_->claim(k)) continue;
    s.mine[k] = true;
    s.catch_up(k, lk);
  }
}

void BodyPipe::hand_on() {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  s.length[s.handed % s.o.slots] = fill_;
  ++s.handed;
  s.cv.notify_all();
  fill_ = 0;
  for (std::size_t k = 0; k < s.stages.size(); ++k)
    if (s.mine[k]) s.catch_up(k, lk);
}

std::expected<void, std::string> BodyPipe::wait_for_stages(std::unique_lock<std::mutex>& lk,
                                                          const std::function<bool()>& ready) {
  auto& s = *s_;
  if (!ready()) take_over_unstarted(lk);
  if (!runtime::wait_off_cpu_unless_cancelled(s.cv, lk, s.o.cancel, ready)) s.fail(s.o.cancelled_text);
  if (s.error) return std::unexpected(*s.error);
  return {};
}

std::expected<void, std::string> BodyPipe::put(std::span<const std::uint8_t> bytes) {
  auto& s = *s_;
  while (!bytes.empty()) {
    if (fill_ == 0) {
      // The next slot must be free: every stage done with what it held.
      std::unique_lock lk(s.mu);
      // With 8 slots, handed 8 and slowest 0 must wait; once slowest is 1 the lag is 7 and ring
      // index 0 is free.
      if (auto r = wait_for_stages(lk, [&] { return s.stopped || s.handed - s.slowest() < s.o.slots; }); !r) return r;
      if (s.stopped) return std::unexpected(std::string());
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
  // A partly filled last slot goes out before closed is set; otherwise a job could see the pipe
  // closed with nothing left and end without it.
  if (fill_ > 0) hand_on();
  std::unique_lock lk(s.mu);
  s.closed = true;
  s.cv.notify_all();
  return wait_for_stages(lk, [&] { return s.stopped || s.all_done(); });
}

}  // namespace pellam::transfer::detail
