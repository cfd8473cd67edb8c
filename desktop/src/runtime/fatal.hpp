// Programming errors (state read before it was set, a registry used before
// initialisation) stop the program with a fixed message.
#pragma once
#include <string_view>

namespace pellam::runtime {
[[noreturn]] void fatal(std::string_view message);

// A stop that is not a programming error (the user has been told why):
// the exit files go and the process ends with `code` at once, without a
// core dump and without unwinding under tasks that still run.
[[noreturn]] void stop_process(int code);
}  // namespace pellam::runtime
