#include "runtime/bounded.hpp"

#include "runtime/pool.hpp"
#include "runtime/task_limits.hpp"

namespace pellam::runtime {

std::string_view given_up_text(GivenUp why) {
  switch (why) {
    case GivenUp::Deadline:
      return "reading the file took too long";
    case GivenUp::Cancelled:
      return "the read was cancelled";
    case GivenUp::TooManyStuck:
      return "too many reads that never answered are still waiting";
    case GivenUp::NoThread:
      break;
  }
  return "background task failed";
}

StuckCalls& default_stuck_calls() {
  static StuckCalls* calls = new StuckCalls(kDefaultStuckCap);
  return *calls;
}

namespace detail {

// Its own pool, so that calls stuck on a share take no worker from the
// blocking pool's other file work; none is kept once idle.
TaskPool& bounded_pool() {
  static TaskPool* pool = new TaskPool("pellam-bounded", {.max_threads = 512,
                                                          .idle_time = std::chrono::seconds(10),
                                                          .keep = 0,
                                                          .budget = &thread_budget()});
  return *pool;
}

}  // namespace detail

bool spawn_bounded(std::function<void()> job) { return detail::bounded_pool().spawn(std::move(job)); }

}  // namespace pellam::runtime
