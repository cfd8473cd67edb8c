#include "runtime/bounded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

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

bool mounted_below(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return true;
  return path.starts_with(mount_point) && (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

std::atomic<Clock::rep> g_read_idle{std::chrono::duration_cast<Clock::duration>(kReadIdleLimit).count()};

}  // namespace

std::uint64_t file_system_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  std::string p = abs.lexically_normal().native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The process's own table: procfs answers whatever the mounts in it do.
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string table;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    table.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "id parent major:minor root mount-point ..."; the longest mount point
  // above the path, the later of two equal ones (mounted over the first).
  std::uint64_t best = 0;
  std::size_t best_len = 0;
  bool found = false;
  std::string_view rest = table;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view f[5];
    std::size_t k = 0;
    while (k < 5 && !line.empty()) {
      const auto sp = line.find(' ');
      f[k++] = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (k < 5) continue;
    const auto colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string mp = unescaped(f[4]);
    if (!mounted_below(mp, p) || (found && mp.size() < best_len)) continue;
    unsigned major = 0, minor = 0;
    try {
      major = static_cast<unsigned>(std::stoul(std::string(f[2].substr(0, colon))));
      minor = static_cast<unsigned>(std::stoul(std::string(f[2].substr(colon + 1))));
    } catch (const std::exception&) {
      continue;
    }
    best = makedev(major, minor);
    best_len = mp.size();
    found = true;
  }
  return best;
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

}  // namespace pellam::runtime
