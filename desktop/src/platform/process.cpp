#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string.h>

extern char** environ;

namespace pellam::platform {
namespace {

std::vector<char*> make_argv(const std::string& arg0, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Closes every descriptor from `from` up, except `keep`. Async-signal-safe.
void close_from(int from, int keep, long max_fd) {
#ifdef SYS_close_range
  bool ok = true;
  if (keep >= from) {
    if (keep > from && syscall(SYS_close_range, from, keep - 1, 0) != 0) ok = false;
    if (ok && syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) ok = false;
  } else if (syscall(SYS_close_range, from, ~0U, 0) != 0) {
    ok = false;
  }
  if (ok) return;
#endif
  for (long fd = from; fd < max_fd; ++fd)
    if (fd != keep) close(static_cast<int>(fd));
}

void write_errno(int fd, int err) {
  ssize_t r;
  do r = write(fd, &err, sizeof err);
  while (r < 0 && errno == EINTR);
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_dir,
                                                const DetachOptions& options) {
  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are made.
  const std::string prog = program.string();
  const std::string dir = working_dir.string();
  auto argv = make_argv(prog, args);
  rlimit rl{};
  long max_fd = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                    ? static_cast<long>(rl.rlim_cur)
                    : 65536;

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));

  pid_t mid = fork();
  if (mid < 0) {
    int e = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return std::unexpected(os_error_text(e));
  }
  if (mid == 0) {
    // Intermediate child: start the grandchild and leave at once, so the
    // grandchild is adopted by init and reaped there.
    close(pipefd[0]);
    pid_t pid = fork();
    if (pid < 0) {
      write_errno(pipefd[1], errno);
      _exit(1);
    }
    if (pid > 0) _exit(0);
    if (options.new_session) (void)setsid();
    // This program ignores SIGPIPE; the programs it starts get the default.
    signal(SIGPIPE, SIG_DFL);
    if (!options.keep_working_folder && chdir(dir.c_str()) != 0) {
      write_errno(pipefd[1], errno);
      _exit(127);
    }
    if (!options.keep_stdout) {
      int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (devnull < 0 || dup2(devnull, 1) < 0) {
        write_errno(pipefd[1], errno);
        _exit(127);
      }
    }
    close_from(3, pipefd[1], max_fd);
    execve(prog.c_str(), argv.data(), environ);
    write_errno(pipefd[1], errno);
    _exit(127);
  }

  close(pipefd[1]);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t n;
  do n = read(pipefd[0], &child_err, sizeof child_err);
  while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) return std::unexpected(os_error_text(child_err));
  return {};
}

std::expected<RunOutput, std::string> run_captured(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return std::unexpected(os_error_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto argv = make_argv(program, args);
  // This program ignores SIGPIPE; the programs it runs get the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return std::unexpected(os_error_text(rc));
  }

  RunOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int r = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // The outputs may close before the program ends; the limit still holds.
  int status = 0;
  while (!result.timed_out) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // Without the child's status we cannot say how it ended: never report 0.
    if (w < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    usleep(10000);
  }
  if (result.timed_out) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string ExitStatus::text() const {
  if (!signaled) return "exit code: " + std::to_string(code);
  const char* name = sigabbrev_np(code);
  std::string out = "signal: " + std::to_string(code);
  if (name) out += std::string(" (SIG") + name + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

std::expected<ExitStatus, std::string> run_and_wait(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const std::string prog = program.native();
  auto argv = make_argv(prog, args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.code = WTERMSIG(status);
    out.core_dumped = WCOREDUMP(status);
  } else {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

}  // namespace pellam::platform
