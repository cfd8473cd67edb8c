// The clock every wait and deadline of the runtime goes by.
#pragma once

#include <chrono>

namespace pellam::runtime {

using Clock = std::chrono::steady_clock;

// Now plus d, held at the clock's end instead of overflowing.
inline Clock::time_point deadline_in(Clock::duration d) {
  const auto now = Clock::now();
  return d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

}  // namespace pellam::runtime
