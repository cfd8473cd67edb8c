// A folder mounted through pellam-stalling-fs: a share whose one subtree
// stops answering until it is woken (or its stall runs out), the rest of it
// answering as usual. Files are put in place through source(), which no
// stall touches.
//
//   test_support::StallingShare share(dir, "/2024/05/01/C1/P1");
//   if (share.skipped()) GTEST_SKIP() << share.why_not();
//   ASSERT_TRUE(share.up()) << share.why_not();
//   ... share.mount() / "2024/05/01/C1/P1" stalls; share.wake();
//
// Needs root and /dev/fuse (skipped() otherwise). The destructor
// wakes the stall and unmounts before the folders go.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace pellam::test_support {

#ifdef PELLAM_STALLING_FS
inline constexpr const char* kStallingFsProgram = PELLAM_STALLING_FS;
#else
inline constexpr const char* kStallingFsProgram = "";
#endif

class StallingShare {
 public:
  struct Options {
    bool stalled = true;                     // stalled from the start
    std::chrono::milliseconds stall_ms{0};   // each stall's bound; 0: until woken
    bool reads_only = false;                 // only reads of file data wait
    std::chrono::milliseconds write_ms{0};   // each write of file data takes this long
    std::chrono::milliseconds late_ms{0};    // each request answered this late
  };

  // Mounts `dir`/mount over `dir`/source; `subtree` is a path inside the mount.
  StallingShare(const std::filesystem::path& dir, std::string subtree, Options opts)
      : source_(dir / "source"), mount_(dir / "mount") {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      skip("needs root to mount a FUSE file system");
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip("no usable /dev/fuse");
      return;
    }
    if (!*kStallingFsProgram || !fs::exists(kStallingFsProgram)) {
      fail("pellam-stalling-fs was not built");
      return;
    }
    fs::create_directories(source_);
    fs::create_directories(mount_);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      fail("no pipe");
      return;
    }
    std::vector<std::string> args{kStallingFsProgram, source_.string(), mount_.string(), subtree};
    if (opts.stalled) args.push_back("--stalled");
    if (opts.stall_ms.count() > 0) {
      args.push_back("--stall-ms");
      args.push_back(std::to_string(opts.stall_ms.count()));
    }
    if (opts.reads_only) args.push_back("--reads-only");
    if (opts.write_ms.count() > 0) {
      args.push_back("--write-ms");
      args.push_back(std::to_string(opts.write_ms.count()));
    }
    if (opts.late_ms.count() > 0) {
      args.push_back("--late-ms");
      args.push_back(std::to_string(opts.late_ms.count()));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (pid_ < 0) {
      fail("fork failed");
      return;
    }
    if (!await_line("ready", std::chrono::seconds(60))) {
      fail("pellam-stalling-fs did not mount");
      return;
    }
    up_ = true;
  }
  StallingShare(const std::filesystem::path& dir, std::string subtree)
      : StallingShare(dir, std::move(subtree), Options{}) {}

  ~StallingShare() {
    if (pid_ > 0) {
      wake();
      // Unmounting ends the program; a lazy unmount when something still
      // holds a file open there.
      if (::umount2(mount_.c_str(), 0) != 0) ::umount2(mount_.c_str(), MNT_DETACH);
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::umount2(mount_.c_str(), MNT_DETACH);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  StallingShare(const StallingShare&) = delete;
  StallingShare& operator=(const StallingShare&) = delete;

  bool up() const { return up_; }
  // Not up because this machine cannot mount it (no root, no /dev/fuse), as
  // opposed to a mount that failed.
  bool skipped() const { return skipped_; }
  const std::string& why_not() const { return why_; }
  const std::filesystem::path& source() const { return source_; }
  const std::filesystem::path& mount() const { return mount_; }

  // Each returns once the file system has taken the change.
  bool stall() { return signal(SIGUSR1, "stalled"); }
  bool wake() { return signal(SIGUSR2, "woken"); }

 private:
  void fail(std::string why) { why_ = std::move(why); }
  void skip(std::string why) {
    skipped_ = true;
    fail(std::move(why));
  }

  bool signal(int sig, const char* ack) {
    if (!up_ || ::kill(pid_, sig) != 0) return false;
    return await_line(ack, std::chrono::seconds(60));
  }

  // Reads the program's lines until `want` (bounded, for a program that died).
  bool await_line(std::string_view want, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      while (nl != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line == want) return true;
        nl = buf_.find('\n');
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path source_, mount_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string why_;
  bool up_ = false;
  bool skipped_ = false;
};

}  // namespace pellam::test_support
