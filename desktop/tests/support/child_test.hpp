// Running one disabled test of this binary in a process of its own: for a
// test that needs what it cannot undo in the test process (a cgroup, a
// task limit, the pools of a fresh process).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace pellam::test_support {

struct ChildRun {
  int status = -1;
  std::string out;
};

// Runs the disabled test `test` of this binary in a new process placed in
// `cgroup_dir` (when given) before it starts; `before_exec` runs in the
// child before it (only async-signal-safe calls).
inline ChildRun run_child_test(const char* test, const std::filesystem::path* cgroup_dir,
                               void (*before_exec)() = nullptr) {
  const std::string procs = cgroup_dir ? (*cgroup_dir / "cgroup.procs").string() : std::string();
  const std::string filter = std::string("--gtest_filter=") + test;
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!procs.empty()) {
      const int fd = ::open(procs.c_str(), O_WRONLY);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(120);
      ::close(fd);
    }
    if (before_exec) before_exec();
    ::dup2(pipe_fds[1], 1);
    const char* argv[] = {exe, filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    ::execv(exe, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  char buf[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  if (pid > 0) ::waitpid(pid, &run.status, 0);
  return run;
}

// The number after `key ` in a child's output.
inline std::optional<std::size_t> reported(const std::string& out, const std::string& key) {
  const auto at = out.find("\n" + key + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoul(out.substr(at + key.size() + 2));
}

}  // namespace pellam::test_support
