#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string.h>

extern char** environ;

#include "runtime/cpu_places.hpp"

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

// The C library refuses the signals it keeps for itself, yet a parent (GNU
// make, for one) may have left them ignored, and an ignored signal stays
// ignored across exec. Only the child, alone and about to exec, sets them.
void set_default_in_kernel(int sig) {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  (void)syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}

void write_errno(int fd, int err) {
  ssize_t r;
  do r = write(fd, &err, sizeof err);
  while (r < 0 && errno == EINTR);
}

constexpr int kInherit = -1;
constexpr int kIoprioWhoProcess = 1;
constexpr int kDevNull = -2;

// How one program is started, all of it prepared before fork: between fork
// and exec only async-signal-safe calls are made.
struct Exec {
  const char* program = nullptr;
  char* const* argv = nullptr;
  bool search_path = false;   // look the program up in PATH
  bool new_session = false;   // setsid
  const char* dir = nullptr;  // working folder; ours when null
  int stdio[3] = {kInherit, kInherit, kInherit};  // a descriptor, kInherit or kDevNull
  long max_fd = 65536;
  // The program's own priority: a child forked from a thread inherits that
  // thread's, whatever a library may have set there.
  int nice = 0;
  bool have_nice = false;
  // And its scheduling policy and I/O priority, which a thread of lower
  // weight does not pass on.
  int policy = SCHED_OTHER;
  sched_param param{};
  bool have_policy = false;
  long ioprio = -1;
  sigset_t no_signals;
};

Exec prepare(const std::string& program, const std::vector<char*>& argv) {
  Exec x;
  x.program = program.c_str();
  x.argv = argv.data();
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) x.max_fd = static_cast<long>(rl.rlim_cur);
  errno = 0;
  x.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  x.have_nice = errno == 0;
  x.policy = sched_getscheduler(getpid());
  x.have_policy = x.policy >= 0 && sched_getparam(getpid(), &x.param) == 0;
  x.ioprio = syscall(SYS_ioprio_get, kIoprioWhoProcess, static_cast<int>(getpid()));
  sigemptyset(&x.no_signals);
  return x;
}

// In the child: the program starts with default dispositions for every
// signal, an empty signal mask and the program's priority, then runs.
// Reports errno through err_fd when it cannot.
[[noreturn]] void exec_child(const Exec& x, int err_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, &dfl, nullptr) != 0) set_default_in_kernel(sig);
  // The policy first: a nice value is set within it. A child that cannot
  // get the program's policy back does not start at the wrong one.
  if (x.have_policy && sched_getscheduler(0) != x.policy && sched_setscheduler(0, x.policy, &x.param) != 0) {
    write_errno(err_fd, errno);
    _exit(127);
  }
  if (x.have_nice && getpriority(PRIO_PROCESS, 0) != x.nice) (void)setpriority(PRIO_PROCESS, 0, x.nice);
  if (x.ioprio >= 0 && syscall(SYS_ioprio_get, kIoprioWhoProcess, 0) != x.ioprio)
    (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, static_cast<int>(x.ioprio));
  if (x.new_session) (void)setsid();
  if (x.dir && chdir(x.dir) != 0) {
    write_errno(err_fd, errno);
    _exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = x.stdio[target];
    if (fd == kInherit) continue;
    if (fd == kDevNull) fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0 || (fd != target && dup2(fd, target) < 0)) {
      write_errno(err_fd, errno);
      _exit(127);
    }
  }
  close_from(3, err_fd, x.max_fd);
  (void)sigprocmask(SIG_SETMASK, &x.no_signals, nullptr);
  if (x.search_path)
    execvp(x.program, x.argv);
  else
    execve(x.program, x.argv, environ);
  write_errno(err_fd, errno);
  _exit(127);
}

// Forks and runs in_child(err_fd) there, which ends in exec_child or _exit.
// Every signal stays blocked from before the fork until the child has reset
// them, so no handler of ours runs in the child. Gives the child's pid once
// its program runs, or the errno it reported (the child is then reaped).
template <class F>
std::expected<pid_t, std::string> fork_exec(F&& in_child) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    in_child(pipefd[1]);
    _exit(127);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return std::unexpected(os_error_text(fork_err));
  }
  int child_err = 0;
  ssize_t n;
  do n = read(pipefd[0], &child_err, sizeof child_err);
  while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(child_err));
  }
  return pid;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_dir,
                                                const DetachOptions& options) {
  runtime::OffCpu off;  // waits for the intermediate child
  const std::string prog = program.string();
  const std::string dir = working_dir.string();
  auto argv = make_argv(prog, args);
  Exec x = prepare(prog, argv);
  x.new_session = options.new_session;
  if (!options.keep_working_folder) x.dir = dir.c_str();
  if (!options.keep_stdout) x.stdio[1] = kDevNull;
  // The intermediate child starts the program and leaves at once, so the
  // program is adopted by init and reaped there.
  auto mid = fork_exec([&](int err_fd) {
    const pid_t pid = fork();
    if (pid < 0) {
      write_errno(err_fd, errno);
      _exit(1);
    }
    if (pid > 0) _exit(0);
    exec_child(x, err_fd);
  });
  if (!mid) return std::unexpected(mid.error());
  while (waitpid(*mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {};
}

std::expected<RunOutput, std::string> run_captured(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) {
  runtime::OffCpu off;  // waits for the program
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return std::unexpected(os_error_text(e));
  }
  auto argv = make_argv(program, args);
  Exec x = prepare(program, argv);
  x.search_path = true;
  x.stdio[0] = kDevNull;
  x.stdio[1] = out[1];
  x.stdio[2] = err[1];
  auto started = fork_exec([&](int err_fd) { exec_child(x, err_fd); });
  close(out[1]);
  close(err[1]);
  if (!started) {
    close(out[0]);
    close(err[0]);
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;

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
  runtime::OffCpu off;
  const std::string prog = program.native();
  auto argv = make_argv(prog, args);
  const Exec x = prepare(prog, argv);
  auto started = fork_exec([&](int err_fd) { exec_child(x, err_fd); });
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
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
