#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace pellam::rt {
namespace detail {

std::optional<std::size_t> cpus_of_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota_text = text.substr(0, space);
  const auto period_text = text.substr(space + 1);
  if (quota_text == "max") return std::nullopt;
  unsigned long long quota = 0, period = 0;
  auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  if (q.ec != std::errc() || q.ptr != quota_text.data() + quota_text.size() || p.ec != std::errc() ||
      p.ptr != period_text.data() + period_text.size() || period == 0 || quota == 0)
    return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::optional<std::string_view> cgroup_v2_path(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const auto end = proc_cgroup.find('\n');
    const auto line = proc_cgroup.substr(0, end);
    if (line.starts_with("0::/")) return line.substr(3);
    if (end == std::string_view::npos) break;
    proc_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::size_t usable_cpus_from(std::size_t affinity, std::optional<std::size_t> quota) {
  std::size_t n = affinity ? affinity : 1;
  if (quota) n = std::min(n, *quota);
  return std::max<std::size_t>(n, 1);
}

}  // namespace detail

namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The tightest cpu.max from this process's cgroup up to the root.
std::optional<std::size_t> quota_cpus() {
  const std::string own = read_text("/proc/self/cgroup");
  const auto rel = detail::cgroup_v2_path(own);
  if (!rel) return std::nullopt;
  std::optional<std::size_t> tightest;
  std::filesystem::path dir = std::filesystem::path("/sys/fs/cgroup") / std::filesystem::path(*rel).relative_path();
  for (;;) {
    if (auto n = detail::cpus_of_cpu_max(read_text(dir / "cpu.max")))
      tightest = tightest ? std::min(*tightest, *n) : *n;
    if (dir == "/sys/fs/cgroup" || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return tightest;
}

}  // namespace

std::size_t usable_cpus() { return detail::usable_cpus_from(affinity_cpus(), quota_cpus()); }

}  // namespace pellam::rt
