#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "integration/scan/scan.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"

namespace pellam::integration::scan {

void completion_watch_thread(runtime::Receiver<platform::WatchEvent> events, runtime::Sender<std::filesystem::path> completion,
                             std::filesystem::path completion_path, std::optional<project_fs::DirHandle> dir) {
  bool delivered = false;
  while (auto ev = events.recv()) {
    bool hit = false;
    if (ev->kind == platform::WatchEvent::Kind::MovedTo) {
      hit = ev->path == completion_path;
    } else {
      // Events were lost: the rename may be among them.
      struct stat st {};
      hit = dir ? ::fstatat(dir->fd(), completion_path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                : ::stat(completion_path.c_str(), &st) == 0;
    }
    if (!hit) continue;
    // Kept going after a hit: a scan that finds the file claimed by another
    // scan of the same folder waits for the next one.
    (void)completion.send_for(completion_path, runtime::Clock::duration::zero());
    delivered = true;
  }
  if (!delivered) log::warn(kLogTarget, "File watcher loop ended unexpectedly");
}

std::expected<ProjectWatch, std::string> watch_project_folder(runtime::Sender<std::filesystem::path> completion,
                                                              const std::filesystem::path& folder,
                                                              const std::filesystem::path& completion_path,
                                                              const project_fs::DirHandle* dir) {
  const auto watch_failed = [&](const std::string& text) {
    return std::unexpected("Failed to watch project folder (" + folder.native() + "): " + text);
  };
  // The forwarding thread is never joined: it keeps a folder of its own.
  std::optional<project_fs::DirHandle> own;
  if (dir) {
    auto copy = dir->dup();
    if (!copy) return watch_failed(platform::os_error_text(copy.error()));
    own = std::move(*copy);
  }
  auto [tx, rx] = runtime::bounded_channel<platform::WatchEvent>(4096);
  auto watcher = platform::FolderWatcher::watch(folder, std::move(tx), own ? own->fd() : -1);
  if (!watcher) {
    if (watcher.error().step == platform::FolderWatcher::Error::Step::Create)
      return std::unexpected("Failed to create watcher: " + watcher.error().text);
    return watch_failed(watcher.error().text);
  }
  std::thread(completion_watch_thread, std::move(rx), std::move(completion), completion_path, std::move(own)).detach();
  return ProjectWatch{std::move(*watcher)};
}

}  // namespace pellam::integration::scan
