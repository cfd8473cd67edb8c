/*
 * Shares numbered jobs between pool workers and the threads that wait for them. They meet in one
 * State, whose mutex guards the claims and counts but is released while a job runs. Workers keep
 * the State alive and carry their own copies of the callbacks, so one that starts after the owner
 * has gone still finds stopped set and leaves.
 */
#include "runtime/claimable.hpp"

#include "runtime/cpu_places.hpp"
#include "runtime/pool.hpp"
#include "runtime/signal.hpp"

namespace pellam::runtime {

namespace {
const std::string& failed_text() {
  static const std::string text = JoinError{}.message;
  return text;
}

// Runs job i; whatever it throws ends here, as the job's error.
void run_job(const ClaimableJobs::Run& run, const ClaimableJobs::Failed& failed, std::size_t i,
             std::string_view where) noexcept {
  try {
    run(i);
    return;
  } catch (...) {
    try {
      detail::log_task_failure(where, std::current_exception());
    } catch (...) {  // out of memory for the record too: the error still goes on
    }
  }
  // Outside the try block of a noexcept function: an exception from failed would terminate the
  // process.
  if (failed) failed(i, failed_text());
}

constexpr std::string_view kHere = "the waiting thread";
}  // namespace

// Call with mu held. It skips jobs that claim() took out of order: with jobs 0 and 1 claimed out
// of three, it returns 2 and leaves next at 3, the value all_claimed() tests for.
std::size_t ClaimableJobs::State::claim_next() {
  while (next < claimed.size() && claimed[next]) ++next;
  if (next == claimed.size()) return next;
  claimed[next] = true;
  return next++;
}

void ClaimableJobs::State::work(const Run& run, const Failed& failed, std::string_view pool) {
  std::unique_lock lk(mu);
  --queued;
  cv.notify_all();
  while (!stopped) {
    const std::size_t i = claim_next();
    if (i == claimed.size()) break;
    // Raised under the same lock as the claim, so finish() cannot see every job claimed and none
    // busy before this one has run.
    ++busy;
    lk.unlock();
    run_job(run, failed, i, pool);
    lk.lock();
    --busy;
    cv.notify_all();
  }
}

ClaimableJobs::ClaimableJobs(std::size_t jobs, Run run, Failed failed)
    : s_(std::make_shared<State>()), run_(std::move(run)), failed_(std::move(failed)) {
  s_->claimed.assign(jobs, false);
}

ClaimableJobs::~ClaimableJobs() {
  std::lock_guard lk(s_->mu);
  s_->stopped = true;
}

std::size_t ClaimableJobs::start(TaskPool& pool, std::size_t workers) {
  std::size_t took = 0;
  for (std::size_t w = 0; w < workers; ++w) {
    {
      // Counted before spawn, since the worker may start and lower the count before spawn returns.
      std::lock_guard lk(s_->mu);
      ++s_->queued;
    }
    if (pool.spawn([st = s_, run = run_, failed = failed_, name = pool.name()] { st->work(run, failed, name); })) {
      ++took;
      continue;
    }
    std::lock_guard lk(s_->mu);
    --s_->queued;
    s_->refused = true;
  }
  return took;
}

bool ClaimableJobs::claim(std::size_t i) {
  std::lock_guard lk(s_->mu);
  if (i >= s_->claimed.size() || s_->claimed[i]) return false;
  s_->claimed[i] = true;
  return true;
}

bool ClaimableJobs::run_here(std::size_t i) {
  if (!claim(i)) return false;
  run_job(run_, failed_, i, kHere);
  return true;
}

bool ClaimableJobs::finish(Clock::duration grace, const CancellationToken* cancel) {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  if (!s.refused) wait_until_off_cpu(s.cv, lk, Clock::now() + grace, [&] { return s.queued == 0; });
  if (s.refused || s.queued > 0) {
    for (std::size_t i = s.claim_next(); i != s.claimed.size(); i = s.claim_next()) {
      lk.unlock();
      run_job(run_, failed_, i, kHere);
      lk.lock();
    }
  }
  // Jobs run by the loop above are already done and were never counted in busy, which covers the
  // workers' jobs alone.
  return wait_off_cpu_unless_cancelled(s.cv, lk, cancel, [&] { return s.all_claimed() && s.busy == 0; });
}

// Jobs still unclaimed stay undone. Calling this from a job on a worker would wait for itself.
void ClaimableJobs::stop() {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  s.stopped = true;
  wait_off_cpu(s.cv, lk, [&] { return s.busy == 0; });
}

}  // namespace pellam::runtime
