// Writing a descriptor whole with write(2), without stdio: a thread blocked
// on a reader that never reads then holds no lock that the exit takes.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

namespace pellam::platform {

// Writes `data` whole, through partial writes, signals and a descriptor left
// non-blocking by whoever gave it to us. The errno of a descriptor that
// refuses it (the rest is not written); EPIPE for one that takes no bytes.
std::expected<void, int> write_all(int fd, std::string_view data);

// write_all on a thread of its own, waited for at most `bound`: for a last
// line before the process ends, which a stopped terminal or an unread pipe
// must not turn into a process that never ends. False when the write failed
// or was still waiting at the bound (it is then left to its thread).
bool write_all_within(int fd, std::string_view data, std::chrono::milliseconds bound);

}  // namespace pellam::platform
