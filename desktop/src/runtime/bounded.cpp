#include "runtime/bounded.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/pool.hpp"
#include "runtime/task_limits.hpp"

namespace pellam::runtime {

std::string_view given_up_text(GivenUp why) {
  switch (why) {
    case GivenUp::Deadline:
      return "reading the file took too long";
    case GivenUp::Cancelled:
      return "the read was cancelled";
    case GivenUp::TooManyStuck:
      return "too many reads that never answered are still waiting";
    case GivenUp::NoThread:
      break;
  }
  return "background task failed";
}

StuckCalls& default_stuck_calls() {
  static StuckCalls* calls = new StuckCalls(kDefaultStuckCap);
  return *calls;
}

StuckCalls& stuck_calls_on_device(std::uint64_t device) {
  static std::mutex mu;
  static auto* ledgers = new std::map<std::uint64_t, std::unique_ptr<StuckCalls>>;
  std::lock_guard lk(mu);
  auto& l = (*ledgers)[device];
  if (!l) l = std::make_unique<StuckCalls>(kStuckCapPerFileSystem, &default_stuck_calls());
  return *l;
}

namespace {

// A mount table field: blanks, tabs, new lines and backslashes come as \ooo.
std::string unescaped(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' && f[i + 2] >= '0' &&
        f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

// File systems whose links can be read without a wait on anything but this
// machine's own disks and memory: no share, no FUSE program.
bool answers_locally(std::string_view type) {
  static constexpr std::string_view kLocal[] = {"ext2",    "ext3",  "ext4",     "xfs",   "btrfs",  "f2fs",
                                                "jfs",     "zfs",   "bcachefs", "vfat",  "exfat",  "msdos",
                                                "tmpfs",   "ramfs", "devtmpfs", "proc",  "sysfs",  "overlay",
                                                "reiserfs"};
  return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

struct Mount {
  std::uint64_t device = 0;
  bool local = false;
};

// The mount points of the table, each with what was mounted there last.
struct MountTable {
  std::unordered_map<std::string, Mount> at;

  static MountTable parse(std::string_view table) {
    MountTable t;
    while (!table.empty()) {
      const auto nl = table.find('\n');
      std::string_view line = table.substr(0, nl);
      table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
      // "id parent major:minor root mount-point options [optional...] - type source ..."
      std::string_view f[5];
      std::size_t k = 0;
      std::string_view rest = line;
      while (k < 5 && !rest.empty()) {
        const auto sp = rest.find(' ');
        f[k++] = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      if (k < 5) continue;
      const auto colon = f[2].find(':');
      if (colon == std::string_view::npos) continue;
      unsigned major = 0, minor = 0;
      const auto num = [](std::string_view d, unsigned& v) {
        return std::from_chars(d.data(), d.data() + d.size(), v).ec == std::errc() && !d.empty();
      };
      if (!num(f[2].substr(0, colon), major) || !num(f[2].substr(colon + 1), minor)) continue;
      std::string_view type;
      if (const auto dash = rest.find(" - "); dash != std::string_view::npos) {
        type = rest.substr(dash + 3);
        type = type.substr(0, type.find(' '));
      } else if (rest.starts_with("- ")) {
        type = rest.substr(2);
        type = type.substr(0, type.find(' '));
      }
      // Later lines are mounted over earlier ones at the same point.
      t.at[unescaped(f[4])] = Mount{makedev(major, minor), answers_locally(type)};
    }
    return t;
  }

  // The mount of an absolute, normal path: its longest mount point, found
  // by the path's own prefixes (as many looks as it has components,
  // however many mounts there are).
  const Mount* of(std::string_view path) const {
    for (;;) {
      const std::string_view p = path.empty() ? std::string_view("/") : path;
      if (auto it = at.find(std::string(p)); it != at.end()) return &it->second;
      if (p == "/") return nullptr;
      path = p.substr(0, std::min(p.rfind('/'), p.size()));
    }
  }
};

// The process's mount table, read again only once the kernel says it
// changed: /proc/self/mountinfo, kept open, polls with an error and a
// priority event after each change. procfs answers whatever the mounts in
// it do.
class MountWatch {
 public:
  std::shared_ptr<const MountTable> now() {
    std::lock_guard lk(mu_);
    if (fd_ < 0) {
      fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return nullptr;
      table_.reset();
    }
    bool changed = !table_;
    if (!changed) {
      pollfd p{fd_, POLLPRI, 0};
      changed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
    }
    if (changed) read();
    return table_;
  }
  std::size_t reads() const { return reads_.load(); }

 private:
  void read() {
    std::string text;
    char buf[16384];
    if (::lseek(fd_, 0, SEEK_SET) == 0) {
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    reads_.fetch_add(1);
    table_ = std::make_shared<const MountTable>(MountTable::parse(text));
  }

  std::mutex mu_;
  int fd_ = -1;
  std::shared_ptr<const MountTable> table_;
  std::atomic<std::size_t> reads_{0};
};

MountWatch& mount_watch() {
  static auto* watch = new MountWatch;
  return *watch;
}

// "/a/b/../c" as its components, in order.
void push_components(std::string_view path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  // A stack: the next component last.
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

std::atomic<Clock::rep> g_read_idle{std::chrono::duration_cast<Clock::duration>(kReadIdleLimit).count()};

}  // namespace

std::size_t mount_table_reads() { return mount_watch().reads(); }

std::uint64_t file_system_of(const std::filesystem::path& path) {
  const auto table = mount_watch().now();
  if (!table) return 0;
  std::error_code ec;
  const std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  // Resolved component by component as the kernel would, a link's target
  // included, reading links only on file systems that answer locally and
  // have nothing stuck; from the first component elsewhere on (a share,
  // which may be the one that never answers) the rest is taken by its name.
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::vector<std::string> todo;
  push_components(abs.native(), todo);
  std::string at;  // resolved so far; empty: the root
  const auto parent = [&] {
    const auto slash = at.rfind('/');
    at.resize(slash == std::string::npos ? 0 : slash);
  };
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == "..") {
      parent();
      continue;
    }
    std::string next = at + "/" + c;
    const Mount* m = table->of(next);
    if (!m) return 0;
    if (!m->local || links > kMaxLinks || stuck_calls_on_device(m->device).count() > 0) {
      at = std::move(next);
      while (!todo.empty()) {
        c = std::move(todo.back());
        todo.pop_back();
        if (c == "..") {
          parent();
        } else {
          at += "/" + c;
        }
      }
      break;
    }
    char target[4096];
    const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
      at = std::move(next);  // not a link (or none there): a plain component
      continue;
    }
    ++links;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (t.front() == '/') at.clear();
    push_components(t, todo);
  }
  const Mount* m = table->of(at.empty() ? "/" : at);
  return m ? m->device : 0;
}

Clock::duration read_idle_limit() { return Clock::duration(g_read_idle.load()); }
void set_read_idle_limit_for_tests(Clock::duration limit) { g_read_idle.store(limit.count()); }

StuckCalls& Bound::stuck() const {
  if (ledger) return *ledger;
  if (device) return stuck_calls_on_device(*device);
  if (!on.empty()) return stuck_calls_on_device(file_system_of(on));
  return default_stuck_calls();
}

bool Bound::refused() const {
  if (unbounded()) return false;
  if (ledger) return ledger->full();
  // Nothing stuck anywhere: no file system needs looking up.
  auto& whole = default_stuck_calls();
  if (whole.count() == 0) return false;
  return whole.full() || stuck().full();
}

std::expected<PathStatus, GivenUp> stat_within(const std::filesystem::path& path, const Bound& bound) {
  return run_bounded(bound.at(path), [path] {
    struct stat st {};
    PathStatus s;
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.regular = S_ISREG(st.st_mode);
    s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return s;
  });
}

namespace detail {

// Its own pool, so that calls stuck on a share take no worker from the
// blocking pool's other file work; none is kept once idle.
TaskPool& bounded_pool() {
  static TaskPool* pool = new TaskPool("pellam-bounded", {.max_threads = 512,
                                                          .idle_time = std::chrono::seconds(10),
                                                          .keep = 0,
                                                          .budget = &thread_budget()});
  return *pool;
}

}  // namespace detail

bool spawn_bounded(std::function<void()> job) { return detail::bounded_pool().spawn(std::move(job)); }

namespace {

// One file system's calls running and files open, and the calls waiting
// for their turn.
struct Lane {
  struct Queued {
    std::function<void()> job;
    std::function<bool()> wanted;
    bool still_wanted() const { return !wanted || wanted(); }
  };
  // What a dropped job owns goes after mu is let go: a file it holds gives
  // its place back, under files_mu.
  std::mutex mu;
  std::size_t running = 0;
  std::deque<Queued> line;
  std::mutex files_mu;
  std::condition_variable files_freed;
  std::size_t files = 0;
};

Lane& lane_of(std::uint64_t device) {
  static std::mutex mu;
  static auto* lanes = new std::map<std::uint64_t, std::unique_ptr<Lane>>;
  std::lock_guard lk(mu);
  auto& l = (*lanes)[device];
  if (!l) l = std::make_unique<Lane>();
  return *l;
}

void hand_on(Lane& l);

// Runs a job that holds one of the lane's places; the place goes on to the
// next job in line once it ends, however it ends.
bool run_in_lane(Lane& l, std::function<void()> job) {
  return detail::bounded_pool().spawn([&l, job = std::move(job)] {
    struct HandOn {
      Lane& l;
      ~HandOn() { hand_on(l); }
    } hand{l};
    job();
  });
}

void hand_on(Lane& l) {
  for (;;) {
    std::function<void()> next;
    std::vector<Lane::Queued> dropped;
    {
      std::lock_guard lk(l.mu);
      while (!next && !l.line.empty()) {
        auto q = std::move(l.line.front());
        l.line.pop_front();
        if (q.still_wanted()) {
          next = std::move(q.job);
        } else {
          dropped.push_back(std::move(q));
        }
      }
      if (!next) {
        --l.running;
        return;
      }
    }
    // A job no thread could be had for is dropped (its waiter ends at its
    // bound); the place goes to the one after it.
    if (run_in_lane(l, std::move(next))) return;
  }
}

}  // namespace

bool spawn_bounded_on(std::uint64_t device, std::function<void()> job, std::function<bool()> wanted) {
  Lane& l = lane_of(device);
  std::deque<Lane::Queued> dropped;
  {
    std::lock_guard lk(l.mu);
    if (l.running >= kInFlightCapPerFileSystem) {
      // Those whose waiters have gone need no place (nor their memory kept).
      std::deque<Lane::Queued> kept;
      for (auto& q : l.line) (q.still_wanted() ? kept : dropped).push_back(std::move(q));
      l.line = std::move(kept);
      l.line.push_back({std::move(job), std::move(wanted)});
      return true;
    }
    ++l.running;
  }
  if (run_in_lane(l, std::move(job))) return true;
  hand_on(l);
  return false;
}

std::expected<std::shared_ptr<void>, GivenUp> hold_file_place(const Bound& bound) {
  const Bound b = bound.resolved();
  if (!b.in_line()) return std::shared_ptr<void>();
  if (b.refused()) return std::unexpected(GivenUp::TooManyStuck);
  Lane& l = lane_of(*b.device);
  std::unique_lock lk(l.files_mu);
  const auto deadline = b.wait_deadline();
  const auto free = [&] { return l.files < kInFlightCapPerFileSystem; };
  while (!free()) {
    if (b.cancel && b.cancel->is_cancelled()) return std::unexpected(GivenUp::Cancelled);
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(GivenUp::Deadline);
    auto until = deadline;
    if (b.cancel && until - now > kCancelLook) until = now + kCancelLook;
    wait_until_off_cpu(l.files_freed, lk, until, free);
  }
  ++l.files;
  struct Place {
    Lane& l;
    ~Place() {
      {
        std::lock_guard lk(l.files_mu);
        --l.files;
      }
      l.files_freed.notify_one();
    }
  };
  return std::shared_ptr<void>(std::make_shared<Place>(l));
}

}  // namespace pellam::runtime
