/*
 * Lets one process per id run as the first and makes later starts send it their arguments, folder
 * and launch ids over a Unix socket. A non-blocking flock decides the roles: the winner binds the
 * socket and gives lock and socket to an InstanceServer, whose thread answers one peer at a time,
 * while a loser connects through hand_over and waits for "ok". A second lock guards shared data;
 * its file holds the holder's socket path, so a process that loses there can hand over the same
 * way. Both ends accept only a peer of the same user id.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"

namespace pellam::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kPeerTimeout = 2s;         // one peer may not hold the listener longer
constexpr auto kConnectPatience = 5s;     // the first process may still be starting
constexpr auto kAckTimeout = 5s;
constexpr auto kDataLockPatience = 5s;    // a holder of the data lock that never answers
// Launchers' ids are a few dozen characters; they end up in X11 messages.
constexpr std::size_t kMaxLaunchId = 512;

// Exactly 512 bytes pass and 513 are refused. An empty id passes too, and callers treat it as no
// id.
bool usable_launch_id(std::string_view id) {
  if (id.size() > kMaxLaunchId) return false;
  // The unsigned type matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
  // negative and fail the < 0x20 test.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A missing, non-text or unusable id gives an empty string instead of an error, so a bad id does
// not cost the hand-over.
std::string launch_id_from(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || !usable_launch_id(it->get_ref<const std::string&>())) return {};
  return it->get<std::string>();
}

std::string errno_text(const char* what) { return std::string(what) + ": " + platform::os_error_text(errno); }

std::expected<sockaddr_un, std::string> socket_address(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The path needs room for its final NUL: with Linux's 108 bytes, a path of 107 fits and one of
  // 108 is refused rather than cut.
  if (s.size() >= sizeof a.sun_path) return std::unexpected("socket path too long: " + s);
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// Reads until EOF, a limit or the deadline.
std::optional<std::string> read_all(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Worked out anew each round, so a peer that trickles its bytes cannot stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait_fd(fd, POLLIN, left)) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Only EOF completes a message, so the sender must close its writing side. A timeout, an error
    // or more than kMaxMessage bytes gives nothing, not a partial text.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would by default
    // end the process. A call may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends `self` to the listener at `socket_path`, retrying the connection
// until `give_up` while the first process is still starting.
std::expected<void, std::string> hand_over(const fs::path& socket_path, const SecondStart& self,
                                           std::chrono::steady_clock::time_point give_up) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      // The order counts: the peer's user is checked before any argument is sent, and SHUT_WR then
      // gives the server its EOF while the reply can still come back.
      bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
                write_all(fd, encode_second_start(self)) && ::shutdown(fd, SHUT_WR) == 0;
      std::optional<std::string> ack;
      // This returns only once the server closes the connection, which loop() does after the
      // callback has returned, so the callback's running time counts against kAckTimeout.
      if (ok) ack = read_all(fd, std::chrono::steady_clock::now() + kAckTimeout);
      ::close(fd);
      if (ok && ack && *ack == "ok") return {};
      return std::unexpected("the running instance did not answer");
    }
    // Saved first, since close may change errno. ENOENT (no socket file yet) and ECONNREFUSED
    // (nobody listening yet) can pass while the first process starts; other errors end the attempt
    // at once.
    int err = errno;
    ::close(fd);
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= give_up)
      return std::unexpected("connect " + socket_path.string() + ": " + platform::os_error_text(err));
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

// Call this before other threads start, since unsetenv is not safe beside a getenv elsewhere. Both
// variables are removed even when unusable, so child processes do not inherit ids meant for this
// launch.
LaunchIds take_launch_ids_from_environment() {
  auto take = [](const char* name) {
    const char* v = std::getenv(name);
    std::string id = v && usable_launch_id(v) ? std::string(v) : std::string();
    ::unsetenv(name);
    return id;
  };
  LaunchIds ids;
  ids.startup_id = take("DESKTOP_STARTUP_ID");
  ids.activation_token = take("XDG_ACTIVATION_TOKEN");
  return ids;
}

std::string encode_second_start(const SecondStart& s) {
  nlohmann::json j = {{"args", s.args}, {"cwd", s.cwd}};
  if (!s.launch.startup_id.empty()) j["startup_id"] = s.launch.startup_id;
  if (!s.launch.activation_token.empty()) j["activation_token"] = s.launch.activation_token;
  // Arguments and paths may hold bytes that are not valid UTF-8; `replace` turns them into U+FFFD,
  // where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<SecondStart, std::string> decode_second_start(std::string_view text) {
  // The `false` turns exceptions off, so bad input gives a discarded value. The type checks below
  // must come before get_ref, which throws on a wrong type.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("not a JSON object");
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string())
    return std::unexpected("missing args or cwd");
  SecondStart s;
  for (auto& a : *args) {
    if (!a.is_string()) return std::unexpected("an argument is not a text");
    s.args.push_back(a.get_ref<const std::string&>());
  }
  s.cwd = cwd->get_ref<const std::string&>();
  s.launch = {launch_id_from(j, "startup_id"), launch_id_from(j, "activation_token")};
  return s;
}

// Starts of one user have to reach the same folder, or each would find its own lock free. The user
// id in the fallback name keeps users of one temporary folder apart.
std::expected<fs::path, std::string> instance_dir() {
  if (auto rt = platform::runtime_dir()) return *rt;
  auto dir = platform::create_private_dirs(platform::temp_dir(), "pellam-" + std::to_string(::getuid()),
                                         platform::Existing::Refuse);
  if (!dir) return std::unexpected("unsafe instance folder: " + dir.error().message);
  return *dir;
}

InstanceResult acquire_single_instance(const fs::path& dir, const std::string& id, const SecondStart& self,
                                       std::function<void(SecondStart)> on_second_start) {
  const fs::path lock_path = dir / (id + ".lock");
  const fs::path socket_path = dir / (id + ".sock");
  // The lock lasts as long as this descriptor is open; O_CLOEXEC keeps a launched program from
  // inheriting and prolonging it. The lock file stays on disk, since deleting it could let two
  // processes lock different files of the same name.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text(("open " + lock_path.string()).c_str()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return std::unexpected("flock: " + platform::os_error_text(err));
    auto sent = hand_over(socket_path, self, std::chrono::steady_clock::now() + kConnectPatience);
    if (!sent) return std::unexpected(sent.error());
    return Secondary{};
  }
  // We hold the lock, so any socket file left there is stale.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return std::unexpected(addr.error());
  }
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections are refused until listen, so the mode is already 0600 when the first can succeed.
  // The chain stops at the first failure, and errno is read before the closes.
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
    std::string e = errno_text(("listen " + socket_path.string()).c_str());
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(e);
  }
  return Primary{std::make_unique<InstanceServer>(lock_fd, listen_fd, socket_path, std::move(on_second_start))};
}

// Closing the descriptor frees the flock; the file and the path in it remain.
DataLock::~DataLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataLockResult acquire_data_lock(const fs::path& lock_file, const fs::path& own_socket, const SecondStart& self) {
  // Opened without O_TRUNC: until the lock is won, the content is the holder's socket path.
  auto opened = platform::open_private_file(lock_file, O_RDWR);
  if (!opened) return std::unexpected("open " + lock_file.string() + ": " + platform::os_error_text(opened.error()));
  const int fd = *opened;
  const auto give_up = std::chrono::steady_clock::now() + kDataLockPatience;
  std::string last = "it gave no hand-over socket";
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Ours: tell a later process of the same data where to hand over.
      const std::string text = own_socket.string();
      // Emptied first so no tail of a longer path survives: "/run/a.sock" written over
      // "/run/abc.sock" would otherwise read "/run/a.sockck".
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        last = errno_text("write");  // a later process then waits and gives up; we still hold the lock
      return std::make_unique<DataLock>(fd);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string e = "flock " + lock_file.string() + ": " + platform::os_error_text(errno);
      ::close(fd);
      return std::unexpected(e);
    }
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    // An empty file can mean the holder has locked but not yet written, and a path may be left
    // from an earlier holder, so the file is read afresh each round.
    if (n > 0) {
      // A deadline of now allows a single connection attempt; the waiting is done by this loop.
      auto sent = hand_over(fs::path(std::string(buf, static_cast<std::size_t>(n))), self,
                            std::chrono::steady_clock::now());
      if (sent) {
        ::close(fd);
        return Secondary{};
      }
      last = sent.error();
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      return std::unexpected(lock_file.parent_path().string() +
                             " is in use by another running copy, which did not answer within 5 s (" + last + ")");
    }
    std::this_thread::sleep_for(100ms);
  }
}

struct InstanceServer::Impl {
  int lock_fd;
  int listen_fd;
  int stop_pipe[2] = {-1, -1};
  fs::path socket_path;
  std::function<void(SecondStart)> callback;
  std::thread thread;

  // Runs on the listener thread, as does the callback, and the next peer waits until it returns. A
  // refused or malformed message gets no "ok", so its sender reports a failure.
  void serve_one(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    auto text = read_all(fd, std::chrono::steady_clock::now() + kPeerTimeout);
    if (!text) return;
    auto start = decode_second_start(*text);
    if (!start) return;
    (void)write_all(fd, "ok");
    callback(std::move(*start));
  }

  void loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop pipe is checked first, so a shutdown wins over a connection waiting at the same
      // moment.
      if (r < 0 || (p[1].revents != 0)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_one(fd);
      ::close(fd);
    }
  }
};

InstanceServer::InstanceServer(int lock_fd, int listen_fd, fs::path socket_path,
                               std::function<void(SecondStart)> callback)
    : impl_(std::make_unique<Impl>()) {
  impl_->lock_fd = lock_fd;
  impl_->listen_fd = listen_fd;
  impl_->socket_path = std::move(socket_path);
  impl_->callback = std::move(callback);
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) impl_->stop_pipe[0] = impl_->stop_pipe[1] = -1;
  // Started last, because loop() reads the fields without a lock and they must be set by then.
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

const fs::path& InstanceServer::socket_path() const noexcept { return impl_->socket_path; }

InstanceServer::~InstanceServer() {
  if (impl_->stop_pipe[1] >= 0) {
    char c = 0;
    (void)!::write(impl_->stop_pipe[1], &c, 1);
  } else {
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
  }
  // The thread uses the descriptors, so it is joined before they are closed. The lock goes last:
  // were it freed before the unlink, a new first process could bind its socket and have it deleted
  // here.
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->socket_path.c_str());
  ::close(impl_->listen_fd);
  for (int fd : impl_->stop_pipe)
    if (fd >= 0) ::close(fd);
  ::close(impl_->lock_fd);
}

}  // namespace pellam::shell
