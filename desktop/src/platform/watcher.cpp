/*
 * Turns inotify's rename events for one folder into messages on a channel, read by a thread of its
 * own. The thread sleeps in poll on two descriptors, one for events and one for the wake-up, and
 * drops its sender when it returns. It works on a State that the watcher owns, so the watcher's
 * destructor has to wake and join it before that State is freed.
 */
#include "platform/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/process.hpp"

namespace pellam::platform {

struct FolderWatcher::State {
  int inotify = -1;
  int wake = -1;
  std::filesystem::path folder;
  std::thread thread;
  // The thread must have been joined or never started by now: it uses both descriptors, and
  // destroying a joinable std::thread ends the program.
  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }
};

namespace {

// Reads events until woken, the watch ends, or the receiver is gone.
void watch_loop(FolderWatcher::State* s, runtime::Sender<WatchEvent> sink) {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{s->inotify, POLLIN, 0}, {s->wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at first, so a release is not held up by waiting events.
    if (fds[1].revents) return;
    // An error or hang-up without data would make poll return at once for ever, so it ends the
    // loop.
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents) return;
      continue;
    }
    const ssize_t n = ::read(s->inotify, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: `len` counts the name with its padding, so a 16-byte header with
      // len 16 moves on by 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        if (!sink.send({WatchEvent::Kind::Overflow, s->folder})) return;
        continue;
      }
      // The watch is gone (folder removed, file system unmounted).
      if (ev->mask & IN_IGNORED) return;
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0) {
        if (!sink.send({WatchEvent::Kind::MovedTo, s->folder / std::string(ev->name)})) return;
      }
    }
  }
}

}  // namespace

FolderWatcher::FolderWatcher(std::unique_ptr<State> s) : s_(std::move(s)) {}

FolderWatcher::~FolderWatcher() {
  const std::uint64_t one = 1;
  ssize_t r;
  do r = ::write(s_->wake, &one, sizeof one);
  while (r < 0 && errno == EINTR);
  if (s_->thread.joinable()) s_->thread.join();
}

std::expected<std::unique_ptr<FolderWatcher>, FolderWatcher::Error> FolderWatcher::watch(
    const std::filesystem::path& folder, runtime::Sender<WatchEvent> sink, int dirfd) {
  auto s = std::make_unique<State>();
  s->folder = folder;
  s->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->inotify < 0) return std::unexpected(Error{Error::Step::Create, os_error_text(errno)});
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return std::unexpected(Error{Error::Step::Create, os_error_text(errno)});
  // inotify takes only a path; the descriptor's own entry in /proc resolves
  // to the open folder, not to whatever its name holds now.
  const std::filesystem::path watched =
      dirfd >= 0 ? std::filesystem::path("/proc/self/fd/" + std::to_string(dirfd)) : folder;
  if (::inotify_add_watch(s->inotify, watched.c_str(), IN_MOVED_TO | IN_ONLYDIR) < 0)
    return std::unexpected(Error{Error::Step::Watch, os_error_text(errno)});
  // Moving the unique_ptr leaves the State where it is, so the thread's pointer stays good.
  State* raw = s.get();
  try {
    s->thread = std::thread(watch_loop, raw, std::move(sink));
  } catch (const std::system_error& e) {
    return std::unexpected(Error{Error::Step::Create, os_error_text(e.code().value())});
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(s)));
}

}  // namespace pellam::platform
