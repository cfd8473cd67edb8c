/*
 * Makes folders and files private to the user and narrows the modes of existing ones. Folders
 * below the base are created and checked by path, one component at a time from the top down. Files
 * are opened first, then both file functions pass the descriptor to one helper that adjusts the
 * mode.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pellam::platform {
namespace fs = std::filesystem;

namespace {

FsError os_error(int e) { return FsError{e, std::error_code(e, std::system_category()).message()}; }

// A regular file of ours that others may reach becomes owner-only.
void tighten(int fd) {
  struct stat st{};
  // Works on the open descriptor, so the file checked is the file changed; 0644 becomes 0600.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 07700);
}

}  // namespace

std::expected<fs::path, FsError> create_private_dirs(const fs::path& base, const fs::path& rel, Existing existing) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  fs::path dir = base;
  auto it = rel.begin();
  for (; it != rel.end(); ++it) {
    if (it->empty() || *it == ".") continue;
    dir /= *it;
    const bool last = std::next(it) == rel.end();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    struct stat st{};
    // lstat does not follow a link, so a symlink planted under this name fails the folder test
    // below.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError{0, dir.string() + " is not a folder"});
    if (st.st_uid != ::getuid()) return std::unexpected(FsError{0, dir.string() + " belongs to another user"});
    if (existing == Existing::Refuse && (st.st_mode & 077) != 0)
      return std::unexpected(FsError{0, dir.string() + " is open to other users"});
    // An existing 0775 becomes 0755 midway but 0700 as the last component.
    const mode_t want = last ? (st.st_mode & 07700) : (st.st_mode & ~mode_t{022} & 07777);
    if ((st.st_mode & 07777) != want && ::chmod(dir.c_str(), want) != 0) return std::unexpected(os_error(errno));
  }
  return dir;
}

std::expected<int, int> open_private_file(const fs::path& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  tighten(fd);
  return fd;
}

void make_file_private(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  tighten(fd);
  ::close(fd);
}

}  // namespace pellam::platform
