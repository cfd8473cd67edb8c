// Where this process's cgroups are: for a controller, the folders of the
// cgroups that hold the process, its own first and then each one above it
// up to the root of the hierarchy. Both forms are read: a cgroup v1
// hierarchy that carries the controller (as mounted, from
// /proc/self/mountinfo), and the unified v2 hierarchy wherever it is mounted
// (/sys/fs/cgroup, or /sys/fs/cgroup/unified on a hybrid system).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::runtime::cgroup {

struct Mount {
  std::string root;                      // the hierarchy's path shown at the mount point
  std::string point;                     // where it is mounted
  bool unified = false;                  // cgroup2
  std::vector<std::string> controllers;  // v1 only: "cpu", "cpuacct", "pids", ...
};

// The cgroup mounts of a /proc/<pid>/mountinfo text, in order.
std::vector<Mount> parse_mountinfo(std::string_view text);

struct Membership {
  std::string_view controllers;  // "cpu,cpuacct"; empty for the unified hierarchy
  std::string_view path;         // "/user.slice/app.scope"
  bool unified = false;
};

// The lines of a /proc/<pid>/cgroup text; views into it.
std::vector<Membership> parse_proc_cgroup(std::string_view text);

// The folder of the cgroup at `path` under `mount`; none when the mount does
// not show that part of the hierarchy.
std::optional<std::filesystem::path> folder_of(const Mount& mount, std::string_view path);

// The folders that hold the process for `controller`, own cgroup first, then
// each parent up to the mount's root; v1 first, then the unified hierarchy.
std::vector<std::filesystem::path> folders_for(std::string_view controller, std::span<const Mount> mounts,
                                               std::span<const Membership> memberships);

// The same for this process.
std::vector<std::filesystem::path> own_folders(std::string_view controller);

// A small file's text; empty when it cannot be read.
std::string read_small_file(const std::filesystem::path& p);

}  // namespace pellam::runtime::cgroup
