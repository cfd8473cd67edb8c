// A watch on one folder (not recursive) through inotify. The watcher's thread
// sends what it sees into a channel; releasing the watcher wakes the thread
// through an eventfd, joins it, and so closes the channel.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace pellam::platform {

struct WatchEvent {
  enum class Kind {
    MovedTo,   // an entry of the folder has just received its new name
    Overflow,  // the kernel dropped events; look at the folder yourself
  };
  Kind kind;
  std::filesystem::path path;  // folder / name; the folder for Overflow
};

class FolderWatcher {
 public:
  // Watches renames into `folder` (IN_MOVED_TO, folders only). The channel
  // closes when the watcher is released, or earlier when the watch ends by
  // itself (the folder was removed or unmounted). With `dirfd` (an open
  // folder), that folder is watched whatever `folder` names by then, and
  // `folder` only forms the events' paths.
  struct Error {
    enum class Step { Create, Watch } step;
    std::string text;  // the OS text
  };
  static std::expected<std::unique_ptr<FolderWatcher>, Error> watch(const std::filesystem::path& folder,
                                                                    runtime::Sender<WatchEvent> sink, int dirfd = -1);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  struct State;

 private:
  explicit FolderWatcher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace pellam::platform
