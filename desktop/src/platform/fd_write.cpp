#include "platform/fd_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace pellam::platform {

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else if (n == 0) {
      return std::unexpected(EPIPE);
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return {};
}

}  // namespace pellam::platform
