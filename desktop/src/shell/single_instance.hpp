// One running copy per user: an flock on a lock file in the user's runtime
// folder, and a Unix socket beside it through which a second start hands its
// arguments and working folder to the first process and then ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellam::shell {

// How the launcher announced a start, so the window that answers it can
// complete the launcher's start-up notification: the start-up id
// (DESKTOP_STARTUP_ID, X11) and the activation token (XDG_ACTIVATION_TOKEN,
// Wayland). Empty when the launcher gave none.
struct LaunchIds {
  std::string startup_id;
  std::string activation_token;
  bool operator==(const LaunchIds&) const = default;
};

// This process's launch ids, taken out of its environment: they are meant
// for this program's own window, and a program it starts (the scanner
// program, a helper) must not inherit them and take that window's place in
// the launcher's notification or focus. Unusable ids are taken out too.
// Call at the very start, before any thread: it changes the environment.
LaunchIds take_launch_ids_from_environment();

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  LaunchIds launch;
};

// The folder for the lock and the socket: $XDG_RUNTIME_DIR, else a private
// folder "pellam-<uid>" under the temporary folder (created 0700; refused
// when another user owns it or others may write it).
std::expected<std::filesystem::path, std::string> instance_dir();

class InstanceServer;

struct Primary {
  std::unique_ptr<InstanceServer> server;
};
struct Secondary {};  // handed over to the running process

// Takes the lock named after `id` in `dir`. When another process holds it,
// sends it `self` (retrying the connection for a bounded time while the
// first process is still starting) and returns Secondary. When the lock is
// ours, listens on the socket and calls `on_second_start` on a thread of its
// own for every accepted peer of our own uid.
using InstanceResult = std::expected<std::variant<Primary, Secondary>, std::string>;
InstanceResult acquire_single_instance(const std::filesystem::path& dir, const std::string& id,
                                       const SecondStart& self,
                                       std::function<void(SecondStart)> on_second_start);

class InstanceServer {
 public:
  InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                 std::function<void(SecondStart)> callback);
  ~InstanceServer();  // stops listening, removes the socket, releases the lock
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;
  const std::filesystem::path& socket_path() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A lock on data that one process at a time may use (the offline store),
// whatever runtime folder each process has. Released when destroyed.
class DataLock {
 public:
  explicit DataLock(int fd) : fd_(fd) {}
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  int fd_;
};

// Takes the flock on `lock_file` and writes `own_socket` (our hand-over
// socket, may be empty) into it. When another process holds it, sends
// `self` to the socket named in the file, like a second start, and gives
// Secondary; when no hand-over is accepted within 5 s, an error.
using DataLockResult = std::expected<std::variant<std::unique_ptr<DataLock>, Secondary>, std::string>;
DataLockResult acquire_data_lock(const std::filesystem::path& lock_file, const std::filesystem::path& own_socket,
                                 const SecondStart& self);

// The message text: a JSON object {"args": [...], "cwd": "..."}, with
// "startup_id" and "activation_token" members when they are not empty. A
// message without them (an older second start) is read with empty ids; an id
// that is not a short text without control characters is dropped, not the
// message.
std::string encode_second_start(const SecondStart& s);
std::expected<SecondStart, std::string> decode_second_start(std::string_view text);

}  // namespace pellam::shell
