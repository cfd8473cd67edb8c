#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>
#include <algorithm>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "support/files.hpp"
#include "support/start_state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellam::platform::run_captured;
using pellam::platform::spawn_detached;

namespace {

using pellam::test_support::read_file;
using pellam::test_support::write_script;

struct TempDir : pellam::test_support::TempDir {
  TempDir() : pellam::test_support::TempDir("pellam-platform") {}
};

// Waits until pred holds. The bound is only reached when something is
// broken: a loaded machine may take many seconds to start a shell.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

// The child sees its own folder, its arguments, a discarded stdout and no
// descriptor of ours above 2; we never wait for it.
TEST(PlatformSpawnDetached, StartsInWorkingFolderWithOnlyStandardDescriptors) {
  TempDir t;
  fs::create_directories(t.path / "app");
  auto pidfile = t.path / "pid";
  write_script(t.path / "app" / "prog",
               "echo \"$*\" > " + (t.path / "args").string() + "\necho $$ > " + pidfile.string() +
                   ".tmp\nmv " + pidfile.string() + ".tmp " + pidfile.string() + "\nexec sleep 600\n");
  // A descriptor without close-on-exec that must not leak into the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  auto r = spawn_detached(t.path / "app" / "prog", {"--hidden"}, t.path / "app");
  close(leaked);
  ASSERT_TRUE(r) << r.error();
  // Not waited for: the child is found still sleeping below.
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }));
  std::string pid = read_file(pidfile);
  pid.pop_back();
  // The sleeper is ours to end, whatever the checks below find.
  struct Reap {
    int pid;
    ~Reap() { kill(pid, SIGKILL); }
  } reap{std::stoi(pid)};
  const fs::path proc = "/proc/" + pid;
  ASSERT_TRUE(eventually([&] { return read_file(proc / "comm") == "sleep\n"; })) << read_file(proc / "comm");
  EXPECT_EQ(read_file(t.path / "args"), "--hidden\n");
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), t.path / "app");
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), "/dev/null");
  // sleep itself opens and closes a few files while it starts (its
  // libraries, the locale), so the table is read until it settles; a leaked
  // descriptor never goes away.
  auto fds = [&] {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(proc / "fd", ec)) out.push_back(std::stoi(e.path().filename().string()));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(eventually([&] { return fds() == std::vector<int>{0, 1, 2}; })) << ::testing::PrintToString(fds());
}

TEST(PlatformSpawnDetached, LeavesNoZombie) {
  TempDir t;
  write_script(t.path / "quick", "exit 0\n");
  ASSERT_TRUE(spawn_detached(t.path / "quick", {}, t.path));
  std::this_thread::sleep_for(200ms);
  // Every child of ours has been reaped: nothing is left to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PlatformSpawnDetached, ReportsWhatCannotStart) {
  TempDir t;
  fs::create_directories(t.path / "folder");
  write_script(t.path / "prog", "exit 0\n");
  struct Case {
    fs::path program;
    fs::path dir;
  } cases[] = {
      {t.path / "missing", t.path},          // no such program
      {t.path / "folder", t.path},           // a folder is not a program
      {t.path / "prog", t.path / "nodir"},   // working folder missing
  };
  for (auto& c : cases) {
    auto r = spawn_detached(c.program, {"--hidden"}, c.dir);
    EXPECT_FALSE(r) << c.program;
    if (!r) {
      EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
    }
  }
}

TEST(PlatformRunCaptured, CapturesBothOutputsAndExitCode) {
  TempDir t;
  write_script(t.path / "p", "read x || echo no-stdin\necho out \"$1\"\necho err >&2\nexit 3\n");
  auto r = run_captured((t.path / "p").string(), {"a b"}, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "no-stdin\nout a b\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(PlatformRunCaptured, KillsAProgramPastItsLimit) {
  TempDir t;
  const auto marker = t.path / "asleep";
  write_script(t.path / "slow", "echo started\ntouch " + marker.string() + "\nexec sleep 600\n");
  // What was written before the kill is kept. A loaded machine may not even
  // run the shell's first lines within a short limit, so the limit grows
  // until the program got that far before it was ended.
  for (auto limit : {300ms, 1200ms, 5000ms, 20000ms, 80000ms}) {
    fs::remove(marker);
    auto start = std::chrono::steady_clock::now();
    auto r = run_captured((t.path / "slow").string(), {}, limit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    // Ended by the limit, long before the program's own end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);
    if (!fs::exists(marker)) continue;
    EXPECT_EQ(r->out, "started\n");
    return;
  }
  FAIL() << "the program never got past its first lines";
}

TEST(PlatformRunCaptured, SearchesPathAndFailsForUnknownPrograms) {
  auto ok = run_captured("sh", {"-c", "echo hi"}, 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "hi\n");
  auto missing = run_captured("pellam-no-such-program", {}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

// Whatever the starting thread ignores, blocks or runs at, a started
// program gets the program's priority and no ignored or blocked signal.
TEST(PlatformStart, ProgramsGetTheProgramsPriorityAndDefaultSignals) {
  TempDir t;
  const auto start = t.path / "start";
  write_script(t.path / "prog", pellam::test_support::record_start_state(start) + "exit 0\n");
  struct Case {
    const char* how;
    std::function<std::expected<void, std::string>()> run;
  } cases[] = {
      {"spawn_detached", [&] { return spawn_detached(t.path / "prog", {}, t.path); }},
      {"run_and_wait",
       [&]() -> std::expected<void, std::string> {
         if (auto r = pellam::platform::run_and_wait(t.path / "prog", {}); !r) return std::unexpected(r.error());
         return {};
       }},
      {"run_captured",
       [&]() -> std::expected<void, std::string> {
         if (auto r = run_captured((t.path / "prog").string(), {}, 60s); !r) return std::unexpected(r.error());
         return {};
       }},
  };
  struct sigaction ign {}, old_pipe {}, old_hup {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGHUP, &ign, &old_hup);
  // Only a privileged process may give the child a higher priority than the
  // thread that starts it has.
  const bool may_raise = ::geteuid() == 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(start);
    std::expected<void, std::string> r;
    std::thread([&] {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR2);
      sigaddset(&blocked, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      if (may_raise) {
        // As low as a thread goes: the idle policy and the idle I/O class.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), pellam::test_support::program_nice() + 5);
        sched_param none{};
        EXPECT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
        pellam::runtime::lower_this_thread();
      }
      r = c.run();
    }).join();
    ASSERT_TRUE(r) << r.error();
    const auto state = pellam::test_support::read_start_state(start);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->nice, pellam::test_support::program_nice());
    EXPECT_EQ(state->policy, ::sched_getscheduler(::getpid()));
    EXPECT_EQ(state->sig_ign, "0000000000000000");
    EXPECT_EQ(state->sig_blk, "0000000000000000");
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
}

// Given a parent that ignored and blocked the signals the program relies on,
// the program takes them back: nothing blocked, only its own SIGPIPE and the
// untouched SIGQUIT ignored. The end signals are held (the first one
// recorded, the process goes on) until they are released, when the held
// SIGTERM ends it.
TEST(PlatformSignals, TheProgramTakesOverWhatItsParentLeft) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls: the test process has threads.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGCHLD, SIGQUIT}) ::sigaction(sig, &ign, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGTSTP, SIGWINCH}) sigaddset(&blocked, sig);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    pellam::platform::take_over_signals();
    char buf[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
    if (n > 0) (void)!::write(out[1], buf, static_cast<size_t>(n));
    const char none = pellam::platform::held_end_signal() == 0 ? 'y' : 'n';
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    // Held, not acted on: the first one is what is kept.
    const char held = pellam::platform::held_end_signal() == SIGTERM ? 'y' : 'n';
    const char marks[] = {'\n', 'H', 'e', 'l', 'd', ':', ' ', none, held, '\n'};
    (void)!::write(out[1], marks, sizeof marks);
    ::close(out[1]);
    pellam::platform::release_end_signals();
    _exit(0);
  }
  ::close(out[1]);
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) status.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  std::istringstream in(status);
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    fields[key] = value;
  }
  EXPECT_EQ(fields["SigBlk:"], "0000000000000000");
  EXPECT_EQ(fields["Held:"], "yy");
  // SIGHUP, SIGINT and SIGTERM (bits 0, 1 and 14) are caught.
  EXPECT_EQ(std::stoull(fields["SigCgt:"], nullptr, 16) & 0x4003ull, 0x4003ull) << fields["SigCgt:"];
  // SIGPIPE (bit 12) and SIGQUIT (bit 2). The C library's own two signals
  // (32 and 33) are its business: a parent such as make leaves them ignored,
  // and the library sets them up itself when it needs them.
  const auto ignored = std::stoull(fields["SigIgn:"], nullptr, 16);
  constexpr unsigned long long kLibcOwn = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(ignored & ~kLibcOwn, 0x1004ull) << fields["SigIgn:"];
}
