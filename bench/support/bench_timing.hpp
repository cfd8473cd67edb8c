// Timing helper of the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

namespace pellam::bench {

using Clock = std::chrono::steady_clock;

// The fastest of `rounds` runs of f, in seconds.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace pellam::bench
