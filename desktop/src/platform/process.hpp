// Starting other programs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pellam::platform {

// Text of an OS error number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Starts `program` with `args` in `working_dir` and does not wait for it.
// Standard output goes to /dev/null, standard input and error are inherited,
// no descriptor above 2 reaches the child, and the child is never left as a
// zombie (it is re-parented to init). Fails when the program cannot be
// executed (missing, not executable, a folder) or the folder cannot be entered.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_dir);

struct RunOutput {
  int exit_code = -1;  // -1 when ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` (searched in PATH when it has no "/") with standard input
// from /dev/null and both outputs captured; waits at most `limit`, then kills
// it and reports timed_out. Fails only when the program cannot be started.
std::expected<RunOutput, std::string> run_captured(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit);

}  // namespace pellam::platform
