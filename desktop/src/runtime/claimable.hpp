// Jobs that a pool's workers run, or the one who waits for them where no
// worker has taken them. The thread budget may leave a pool without a free
// worker (its threads held, no more to be had), so whoever waits on such a
// job claims it and runs it itself rather than wait. Each job runs exactly
// once, by whoever claims it first; the claim is made under one lock, so a
// worker that starts late finds its jobs claimed and ends at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace pellam::runtime {

class CancellationToken;
class TaskPool;

class ClaimableJobs {
 public:
  // Job i is run(i). What run uses must live as long as a worker that may
  // still run it (a worker stuck in a read outlives a caller that gave up):
  // run owns it, or stop() is called before it goes.
  using Run = std::function<void(std::size_t)>;
  // A job that throws counts as done like any other, so no one waits on it
  // for ever: what it threw is logged, and failed(i, "background task
  // failed") is called on the thread that ran it, for the job's owner to
  // take as job i's error. It must not throw.
  using Failed = std::function<void(std::size_t, const std::string&)>;
  ClaimableJobs(std::size_t jobs, Run run, Failed failed = {});
  // Workers claim no more jobs; a worker that starts later ends at once.
  // Waits for none of them.
  ~ClaimableJobs();
  ClaimableJobs(const ClaimableJobs&) = delete;
  ClaimableJobs& operator=(const ClaimableJobs&) = delete;

  // Queues `workers` jobs on `pool`, each of which claims and runs the jobs
  // in order until none is left. How many the pool took.
  std::size_t start(TaskPool& pool, std::size_t workers);

  // Claims job i for the caller: true when no one had, and then no worker
  // runs it; the caller runs it or does its work some other way.
  bool claim(std::size_t i);
  // Runs job i here unless someone claimed it; true when it ran here.
  bool run_here(std::size_t i);

  // Waits until every job is done. The jobs no worker has claimed are run
  // here, in order, beside the workers: at once when the pool took fewer
  // workers than asked, else once `grace` has passed with a worker queued
  // and not started (a free worker starts at once; a held pool starts
  // none). Gives up once `cancel` is cancelled, with workers still running
  // a job: false then.
  bool finish(Clock::duration grace, const CancellationToken* cancel = nullptr);

  // Workers claim no more jobs; waits for those running one.
  void stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> claimed;
    std::size_t next = 0;    // no job before it is unclaimed
    std::size_t queued = 0;  // workers queued, not started
    std::size_t busy = 0;    // workers running a job
    bool refused = false;    // the pool took fewer workers than asked
    bool stopped = false;
    // The next unclaimed job, claimed; the job count when none is left.
    std::size_t claim_next();
    bool all_claimed() const { return next == claimed.size(); }
    void work(const Run& run, const Failed& failed, std::string_view pool);
  };
  std::shared_ptr<State> s_;
  Run run_;
  Failed failed_;
};

}  // namespace pellam::runtime
