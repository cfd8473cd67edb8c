/*
 * Turns the kernel's text views of a process's mounts and cgroup memberships into the directories
 * to look in for a controller. own_folders reads both texts, the parsers cut them into records,
 * folders_for pairs a membership with a mount that shows it, and folder_of does the path
 * arithmetic for one pair. Malformed lines and unreadable files give fewer results, not errors, so
 * an empty list is an ordinary answer. Memberships are views into the text they were parsed from,
 * which has to outlive them.
 */
#include "runtime/cgroups.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace pellam::runtime::cgroup {

namespace {

// Gives at least one part: empty text yields one empty part, and "a,b," yields "a", "b" and "".
// The parts are views into text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash. \040 becomes 0*64 + 4*8 + 0 = 32, a space; a
    // backslash without three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = field.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  for (auto line : split(text, '\n')) {
    // id parent major:minor root point options [optional...] - type source super-options
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    Mount m;
    if (tail[0] == "cgroup2") {
      m.unified = true;
    } else if (tail[0] == "cgroup") {
      // In v1 the super-options mix controllers with flags: "rw,cpu,cpuacct" leaves cpu and
      // cpuacct.
      for (auto opt : split(tail[2], ','))
        if (!opt.empty() && opt != "rw" && opt != "ro" && !opt.starts_with("name=") && opt.find('=') == std::string_view::npos)
          m.controllers.emplace_back(opt);
    } else {
      continue;
    }
    // Decoded only after the line is split, or a space inside a path would count as a field
    // separator.
    m.root = unescape(head[3]);
    m.point = unescape(head[4]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<Membership> parse_proc_cgroup(std::string_view text) {
  std::vector<Membership> lines;
  for (auto line : split(text, '\n')) {
    // hierarchy-id:controllers:path; the path may itself hold ':'.
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    Membership m;
    m.controllers = line.substr(first + 1, second - first - 1);
    m.path = line.substr(second + 1);
    m.unified = line.substr(0, first) == "0" && m.controllers.empty();
    if (!m.path.starts_with('/')) continue;
    lines.push_back(m);
  }
  return lines;
}

std::optional<std::filesystem::path> folder_of(const Mount& mount, std::string_view path) {
  std::string_view root = mount.root;
  if (root != "/") {
    // The match must end at a component boundary: root "/a/b" covers "/a/b" and "/a/b/c", but not
    // "/a/bc".
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return std::nullopt;
    path.remove_prefix(root.size());
  }
  std::filesystem::path dir = mount.point;
  // Made relative because appending an absolute path would replace the mount point. An empty one
  // is not appended: it would leave a trailing slash, and walk_up's comparison with the top would
  // fail.
  const std::filesystem::path rel = std::filesystem::path(path).relative_path();
  if (!rel.empty()) dir /= rel;
  return dir.lexically_normal();
}

std::vector<std::filesystem::path> folders_for(std::string_view controller, std::span<const Mount> mounts,
                                               std::span<const Membership> memberships) {
  std::vector<std::filesystem::path> folders;
  // Adds nothing and returns false when the mount does not show the path, so the loops below can
  // try the next mount.
  auto walk_up = [&](const Mount& mount, std::string_view path) {
    auto dir = folder_of(mount, path);
    if (!dir) return false;
    const std::filesystem::path top = std::filesystem::path(mount.point).lexically_normal();
    for (;;) {
      folders.push_back(*dir);
      // The last two tests end the walk at the filesystem root, should top not be met on the way.
      if (*dir == top || !dir->has_relative_path() || dir->parent_path() == *dir) break;
      *dir = dir->parent_path();
    }
    return true;
  };
  // v1: the hierarchy whose controller list names it.
  for (const auto& m : memberships) {
    if (m.unified) continue;
    const auto names = split(m.controllers, ',');
    if (std::find(names.begin(), names.end(), controller) == names.end()) continue;
    for (const auto& mount : mounts) {
      if (mount.unified ||
          std::find(mount.controllers.begin(), mount.controllers.end(), controller) == mount.controllers.end())
        continue;
      if (walk_up(mount, m.path)) break;
    }
    break;
  }
  // Done even when a v1 hierarchy was found, as a hybrid system has both. The controller's name is
  // not checked here.
  for (const auto& m : memberships) {
    if (!m.unified) continue;
    for (const auto& mount : mounts)
      if (mount.unified && walk_up(mount, m.path)) break;
    break;
  }
  return folders;
}

std::string read_small_file(const std::filesystem::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The size is tested before appending, so the text can pass 1 MiB by up to one buffer before
    // it is cut off. A read error keeps what was already read.
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::filesystem::path> own_folders(std::string_view controller) {
  const std::string mountinfo = read_small_file("/proc/self/mountinfo");
  const std::string own = read_small_file("/proc/self/cgroup");
  const auto mounts = parse_mountinfo(mountinfo);
  const auto memberships = parse_proc_cgroup(own);
  return folders_for(controller, mounts, memberships);
}

}  // namespace pellam::runtime::cgroup
