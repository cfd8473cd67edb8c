// How many CPUs this process may use: the CPUs of its affinity mask, cut
// down by the CPU quota of its cgroup and every cgroup above it (cgroup v2's
// cpu.max, v1's cpu.cfs_quota_us over cpu.cfs_period_us). The machine's
// online CPU count says nothing of either.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pellam::runtime {

// At least 1.
std::size_t usable_cpus();

namespace detail {
// CPUs a cpu.max text ("max 100000", "150000 100000") allows, rounded up;
// none when it sets no limit or cannot be read.
std::optional<std::size_t> cpus_of_cpu_max(std::string_view text);
// The same for v1's cpu.cfs_quota_us and cpu.cfs_period_us texts; a quota
// of -1 sets no limit.
std::optional<std::size_t> cpus_of_cfs(std::string_view quota, std::string_view period);
// The cgroup v2 path in a /proc/<pid>/cgroup text (its "0::" line).
std::optional<std::string_view> cgroup_v2_path(std::string_view proc_cgroup);
// The CPUs under the affinity count and the tightest quota; at least 1.
std::size_t usable_cpus_from(std::size_t affinity, std::optional<std::size_t> quota);
}  // namespace detail

}  // namespace pellam::runtime
