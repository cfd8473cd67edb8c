/*
 * Combines two independent limits into one count: usable_cpus() takes the affinity count and the
 * smallest quota found in the process's cgroup folders, and usable_cpus_from() keeps the lower.
 * The parsers work on text alone and answer nullopt for unlimited and unreadable alike, so a quota
 * that can't be read doesn't lower the count. Nothing is kept here between calls.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "runtime/cgroups.hpp"

namespace pellam::runtime {
namespace detail {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

template <class N>
std::optional<N> whole_number(std::string_view text) {
  N n{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that doesn't fit, so the end is checked too: "100000x"
  // gives none, as does a number too large for N.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::size_t> cpus_of(unsigned long long quota, unsigned long long period) {
  if (period == 0 || quota == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2, and a quota below one period still
  // gives 1.
  return static_cast<std::size_t>((quota + period - 1) / period);
}

}  // namespace

std::optional<std::size_t> cpus_of_cpu_max(std::string_view text) {
  text = trimmed(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota_text = text.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = whole_number<unsigned long long>(quota_text);
  const auto period = whole_number<unsigned long long>(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return cpus_of(*quota, *period);
}

std::optional<std::size_t> cpus_of_cfs(std::string_view quota_text, std::string_view period_text) {
  // -1 is "no quota"; other negative values are not written by the kernel.
  const auto quota = whole_number<long long>(trimmed(quota_text));
  const auto period = whole_number<long long>(trimmed(period_text));
  // Refusing negatives here keeps the casts below from turning -1 into a huge quota.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return cpus_of(static_cast<unsigned long long>(*quota), static_cast<unsigned long long>(*period));
}

std::optional<std::string_view> cgroup_v2_path(std::string_view proc_cgroup) {
  for (const auto& m : cgroup::parse_proc_cgroup(proc_cgroup))
    if (m.unified) return m.path;
  return std::nullopt;
}

std::size_t usable_cpus_from(std::size_t affinity, std::optional<std::size_t> quota) {
  std::size_t n = affinity ? affinity : 1;
  if (quota) n = std::min(n, *quota);
  return std::max<std::size_t>(n, 1);
}

}  // namespace detail

namespace {

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  // The call above fails when the kernel's mask is larger than cpu_set_t; hardware_concurrency()
  // may answer 0 when it can't tell, hence the max.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The tightest quota from this process's cgroups up to their roots, in
// either hierarchy (a folder has the files of one form only).
std::optional<std::size_t> quota_cpus() {
  std::optional<std::size_t> tightest;
  for (const auto& dir : cgroup::own_folders("cpu")) {
    auto n = detail::cpus_of_cpu_max(cgroup::read_small_file(dir / "cpu.max"));
    if (!n)
      n = detail::cpus_of_cfs(cgroup::read_small_file(dir / "cpu.cfs_quota_us"),
                              cgroup::read_small_file(dir / "cpu.cfs_period_us"));
    // Limits nest, so the smallest binds: folders giving 4, none and 2 yield 2.
    if (n) tightest = tightest ? std::min(*tightest, *n) : *n;
  }
  return tightest;
}

}  // namespace

std::size_t usable_cpus() { return detail::usable_cpus_from(affinity_cpus(), quota_cpus()); }

}  // namespace pellam::runtime
