// Folders below the projects root, opened name by name without following
// links: anyone who can write into a shared projects folder could otherwise
// plant a link that sends the program's writes elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "project_fs/project_fs.hpp"
#include "platform/process.hpp"

namespace pellam::project_fs {
namespace {

namespace stdfs = std::filesystem;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens the folder `name` of `dirfd` without following a link there. The
// entry is pinned first and looked at once, so a neighbour who swaps a link
// and a folder under that name cannot make one pass for the other. -1 with
// errno set; `link` tells that the entry was a symbolic link.
int open_dir_at(int dirfd, const char* name, bool& link) {
  link = false;
  const int entry = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (entry < 0) return -1;
  struct stat st {};
  int fd = -1;
  if (::fstat(entry, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      fd = ::openat(entry, ".", kDirFlags);
    } else {
      link = S_ISLNK(st.st_mode);
      errno = ENOTDIR;
    }
  }
  const int e = errno;
  ::close(entry);
  errno = e;
  return fd;
}

int open_root(const stdfs::path& root, bool create) {
  int fd = ::open(root.c_str(), kDirFlags);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  std::error_code ec;
  stdfs::create_directories(root, ec);
  return ::open(root.c_str(), kDirFlags);
}

}  // namespace

stdfs::path projects_root(const settings::Settings& settings) {
  stdfs::path root = settings.projectsPath;
  if (root.is_relative()) {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    root = ec ? stdfs::path("/") / root : cwd / root;
  }
  return root;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

DirHandle::DirHandle(DirHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

stdfs::path DirHandle::pinned_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::expected<DirHandle, int> DirHandle::dup() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  return DirHandle(fd, path_);
}

std::string DirError::text() const {
  if (link) return debug_path(at) + " is a symbolic link, not followed";
  return platform::os_error_text(code);
}

std::expected<DirHandle, DirError> open_below_root(const stdfs::path& root, const stdfs::path& folder, bool create) {
  const stdfs::path base = root.lexically_normal();
  const stdfs::path target = folder.lexically_normal();
  stdfs::path rel = target.lexically_relative(base);
  stdfs::path start = base;
  bool below = !rel.empty();
  for (const auto& part : rel)
    if (part == "..") below = false;
  if (!below) {
    // Not below the root: only its own name is guarded.
    start = target.parent_path();
    rel = target.filename();
  }
  int fd = open_root(start, create);
  if (fd < 0) return std::unexpected(DirError{errno, start});
  DirHandle dir(fd, start);
  stdfs::path at = start;
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    at /= part;
    const char* name = part.c_str();
    bool link = false;
    int next = open_dir_at(dir.fd(), name, link);
    if (next < 0 && errno == ENOENT && create) {
      // A folder another caller has just made counts as made.
      if (::mkdirat(dir.fd(), name, 0777) != 0 && errno != EEXIST) return std::unexpected(DirError{errno, at});
      next = open_dir_at(dir.fd(), name, link);
    }
    if (next < 0) return std::unexpected(DirError{errno, at, link});
    dir = DirHandle(next, at);
  }
  return dir;
}

std::expected<DirHandle, DirError> open_project_directory(const stdfs::path& folder, bool create) {
  // The caller has already said what it thinks of the settings file.
  const auto loaded = settings::load_settings();
  return open_below_root(projects_root(loaded ? *loaded : settings::default_settings()), folder, create);
}

}  // namespace pellam::project_fs
