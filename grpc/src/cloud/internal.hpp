// Pieces shared by the files of this library only.
#pragma once

#include <string>

#include "cloud/channel.hpp"

namespace pellam::cloud::internal {
// Asks a channel in transient failure why it failed: a fail-fast call that
// cannot reach the server gives the connection's last error.
std::string failure_cause(const Channel& channel);
}  // namespace pellam::cloud::internal
