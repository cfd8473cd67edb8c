// Starting other programs. Every program started here runs at this
// program's own priority (that of its main thread, whatever thread starts
// it), with the default disposition for every signal and an empty signal
// mask.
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
struct DetachOptions {
  bool keep_stdout = false;          // inherit standard output instead of /dev/null
  bool keep_working_folder = false;  // stay in our working folder (working_dir unused)
  bool new_session = false;          // setsid: no terminal signals from our session
};
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_dir,
                                                const DetachOptions& options = {});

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

namespace pellam::platform {

// How a waited-for child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when signaled
  bool core_dumped = false;
  bool success() const { return !signaled && code == 0; }
  // "exit code: N" or "signal: N (SIGNAME)".
  std::string text() const;
};

// Starts `program` (the path as given, never searched in PATH) with `args`,
// inheriting the working folder, environment and descriptors 0-2 (nothing
// above 2: the child must not hold our lock, sockets or database), and waits
// for it to end. Fails with the OS text when it cannot be started.
std::expected<ExitStatus, std::string> run_and_wait(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);

// Opens the folder in the desktop's default handler for inode/directory
// (the file manager), looked up with GIO and started with spawn_detached.
// Call on the main thread. Fails with GIO's message or the start's error.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

// A desktop entry's Exec line with its field codes filled in for one file:
// %f %F the path, %u %U its URI, %i "--icon <Icon>", %c the name, %k the
// entry's file, %% a "%"; deprecated codes are dropped.
struct DesktopExecFields {
  std::string path, uri, name, icon, desktop_file;
};
std::expected<std::vector<std::string>, std::string> expand_desktop_exec(const std::string& exec,
                                                                         const DesktopExecFields& fields);

}  // namespace pellam::platform
