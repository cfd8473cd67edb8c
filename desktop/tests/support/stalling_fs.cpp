// A pass-through file system whose one subtree stops answering, as a lab's
// network share does while its server sleeps: every request on a path at or
// below the subtree waits, unanswered, until the stall ends; the rest of the
// mount answers as usual.
//
//   pellam-stalling-fs <source> <mountpoint> <subtree> [--stalled] [--stall-ms N] [--reads-only]
//                      [--write-ms N] [--late-ms N]
//
// <subtree> is a path inside the mount ("/2024/05/01/C1/P1"). --stalled
// starts stalled; --stall-ms bounds each stall (0, the default: until woken);
// --reads-only holds only reads of file data, so names are looked up and
// files opened as usual (a share whose data server stalls); --write-ms makes
// each write of file data in the subtree take N ms (a slow share); --late-ms
// answers each request that a stall would hold N ms late, stalled or not (a
// slow share).
// SIGUSR1 starts a stall, SIGUSR2 ends it. The program writes "ready" on
// stdout once the kernel has the mount, and "stalled" or "woken" after each
// signal has taken effect, one line each. Unmounting the mount point ends it,
// and so does the end of the thread that started it, so a test that dies
// never leaves requests held for ever.
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Stall {
  std::mutex mu;
  std::condition_variable cv;
  bool on = false;
  std::optional<Clock::time_point> until;  // none: until woken
  std::chrono::milliseconds limit{0};

  void start() {
    std::lock_guard lk(mu);
    on = true;
    until.reset();
    if (limit.count() > 0) until = Clock::now() + limit;
  }
  void end() {
    std::lock_guard lk(mu);
    on = false;
    cv.notify_all();
  }
  // Holds the calling request while the stall lasts.
  void hold() {
    std::unique_lock lk(mu);
    while (on) {
      if (!until) {
        cv.wait(lk);
      } else if (cv.wait_until(lk, *until) == std::cv_status::timeout && Clock::now() >= *until) {
        on = false;
      }
    }
  }
};

std::string g_source;
std::string g_subtree;
Stall g_stall;
bool g_reads_only = false;
std::chrono::milliseconds g_write_delay{0};
std::chrono::milliseconds g_late{0};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool in_subtree(const char* path) {
  std::string_view p(path);
  if (!p.starts_with(g_subtree)) return false;
  return p.size() == g_subtree.size() || p[g_subtree.size()] == '/';
}

// Holds a request of the subtree while a stall lasts, then for --late-ms.
void hold_request() {
  g_stall.hold();
  if (g_late.count() > 0) std::this_thread::sleep_for(g_late);
}

// Holds a request other than a read while a stall of the subtree lasts.
void hold_unless_reads_only(const char* path) {
  if (!g_reads_only && in_subtree(path)) hold_request();
}

// The source path of a mount path; holds the request first when it lies in
// the stalled subtree.
std::string real(const char* path) {
  hold_unless_reads_only(path);
  return g_source + path;
}

int err(int rc) { return rc < 0 ? -errno : rc; }

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) {
    hold_unless_reads_only(path);
    return err(::fstat(static_cast<int>(fi->fh), st));
  }
  return err(::lstat(real(path).c_str(), st));
}

int fs_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  DIR* d = ::opendir(real(path).c_str());
  if (!d) return -errno;
  fi->fh = reinterpret_cast<std::uint64_t>(d);
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  hold_unless_reads_only(path);
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  if (in_subtree(path)) hold_request();
  return err(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, off)));
}

int fs_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  hold_unless_reads_only(path);
  if (g_write_delay.count() > 0 && in_subtree(path)) std::this_thread::sleep_for(g_write_delay);
  return err(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, off)));
}

int fs_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char* path, int data_only, fuse_file_info* fi) {
  hold_unless_reads_only(path);
  const int fd = static_cast<int>(fi->fh);
  return err(data_only ? ::fdatasync(fd) : ::fsync(fd));
}

int fs_mkdir(const char* path, mode_t mode) { return err(::mkdir(real(path).c_str(), mode)); }
int fs_unlink(const char* path) { return err(::unlink(real(path).c_str())); }
int fs_rmdir(const char* path) { return err(::rmdir(real(path).c_str())); }
int fs_symlink(const char* target, const char* path) { return err(::symlink(target, real(path).c_str())); }
int fs_chmod(const char* path, mode_t mode, fuse_file_info*) { return err(::chmod(real(path).c_str(), mode)); }

int fs_rename(const char* from, const char* to, unsigned int flags) {
  // Shares seldom know rename flags.
  if (flags) return -EINVAL;
  const std::string a = real(from), b = real(to);
  return err(::rename(a.c_str(), b.c_str()));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) {
    hold_unless_reads_only(path);
    return err(::ftruncate(static_cast<int>(fi->fh), size));
  }
  return err(::truncate(real(path).c_str(), size));
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  return err(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_statfs(const char* path, struct statvfs* st) { return err(::statvfs(real(path).c_str(), st)); }

int fs_access(const char* path, int mask) { return err(::access(real(path).c_str(), mask)); }

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  // Nothing cached in the kernel: every look at the subtree reaches us, as
  // every look at a share reaches its server.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  say("ready");
  return nullptr;
}

// Takes SIGUSR1 and SIGUSR2 on a thread of its own (they are blocked in
// every thread), so the stall changes outside any request. Stopped and
// joined before main returns: the stall it changes goes with the statics,
// and a signal that came just before the unmount may still be at work.
class Control {
 public:
  explicit Control(sigset_t set) : set_(set), thread_([this] { run(); }) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control() {
    ending_.store(true);
    // Blocked everywhere, so it waits for this thread's sigwait alone.
    ::pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set_, &sig) != 0) continue;
      if (ending_.load()) return;
      if (sig == SIGUSR1) {
        g_stall.start();
        say("stalled");
      } else if (sig == SIGUSR2) {
        g_stall.end();
        say("woken");
      }
    }
  }

  sigset_t set_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

int usage() {
  std::fprintf(stderr,
               "usage: pellam-stalling-fs <source> <mountpoint> <subtree> [--stalled] [--stall-ms N] [--reads-only]"
               " [--write-ms N] [--late-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;
  g_source = argv[1];
  const std::string mountpoint = argv[2];
  g_subtree = argv[3];
  while (g_subtree.size() > 1 && g_subtree.back() == '/') g_subtree.pop_back();
  if (g_subtree.empty() || g_subtree[0] != '/') return usage();
  bool stalled = false;
  for (int i = 4; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--stalled") {
      stalled = true;
    } else if (a == "--stall-ms" && i + 1 < argc) {
      g_stall.limit = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (a == "--reads-only") {
      g_reads_only = true;
    } else if (a == "--write-ms" && i + 1 < argc) {
      g_write_delay = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (a == "--late-ms" && i + 1 < argc) {
      g_late = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }
  if (stalled) g_stall.start();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const Control control(set);

  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.chmod = fs_chmod;
  ops.rename = fs_rename;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.statfs = fs_statfs;
  ops.access = fs_access;
  ops.init = fs_init;

  // Others (the window's web processes) may look too; the kernel checks
  // permissions as on any local file system.
  const char* fargv[] = {argv[0], "-o", "allow_other,default_permissions,fsname=pellam-stalling-fs"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fargv));
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!f) return 1;
  if (fuse_mount(f, mountpoint.c_str()) != 0) {
    fuse_destroy(f);
    return 1;
  }
  fuse_set_signal_handlers(fuse_get_session(f));
  // Every request that waits holds a thread of the loop; enough of them
  // that a request outside the subtree still finds one.
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 1000);
  fuse_loop_cfg_set_idle_threads(cfg, 10);
  const int rc = fuse_loop_mt(f, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  return rc == 0 ? 0 : 1;
}
