// The clock every wait and deadline of the runtime goes by.
#pragma once

#include <chrono>

namespace pellam::rt {

using Clock = std::chrono::steady_clock;

}  // namespace pellam::rt
