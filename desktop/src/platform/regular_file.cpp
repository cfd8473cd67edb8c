#include "platform/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

namespace pellam::platform {

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path, int dir) {
  // A look first, so a device named here is not even opened (opening some
  // has effects of their own); the descriptor is checked again, since the
  // name may be swapped in between.
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, 0) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  const auto refuse = [fd](std::string text) -> std::expected<int, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  if (::fstat(fd, &st) != 0) return refuse(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return refuse(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // Reads of a regular file ignore the flag on Linux; cleared all the same,
  // so no file system can answer them with EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(os_error_text(errno));
  return fd;
}

}  // namespace pellam::platform
