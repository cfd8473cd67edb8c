// Writing a descriptor whole with write(2), without stdio: a thread blocked
// on a reader that never reads then holds no lock that the exit takes.
#pragma once

#include <expected>
#include <string_view>

namespace pellam::platform {

// Writes `data` whole, through partial writes, signals and a descriptor left
// non-blocking by whoever gave it to us. The errno of a descriptor that
// refuses it (the rest is not written); EPIPE for one that takes no bytes.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace pellam::platform
