/*
 * Writes a whole buffer to a descriptor, either in the calling thread for as long as it takes or
 * in a detached thread with a limit on the wait.
 */
#include "platform/fd_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace pellam::platform {

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      // A short write is normal; the loop goes on with the bytes that remain.
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Sleeps until the descriptor is writable, with no time limit. The result is ignored because
      // the next write reports any real error.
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

bool write_all_within(int fd, std::string_view data, std::chrono::milliseconds bound) {
  // Shared with the writing thread, which may outlive this call.
  struct Write {
    std::string data;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> written;
  };
  auto w = std::make_shared<Write>();
  // The thread needs its own copy, as the caller's data may be gone once the bound has passed.
  w->data.assign(data);
  try {
    std::thread([w, fd] {
      const bool ok = write_all(fd, w->data).has_value();
      std::lock_guard lk(w->mu);
      w->written = ok;
      w->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to spare: not written rather than waited for
  }
  std::unique_lock lk(w->mu);
  // At the bound the wait gives false, so written is read only when it is set.
  return w->cv.wait_for(lk, bound, [&] { return w->written.has_value(); }) && *w->written;
}

}  // namespace pellam::platform
