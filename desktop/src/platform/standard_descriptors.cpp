#include "platform/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pellam::platform {

void open_closed_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, so `fd` itself, the ones below it being open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || null == fd) continue;
    (void)::dup2(null, fd);
    (void)::close(null);
  }
}

}  // namespace pellam::platform
