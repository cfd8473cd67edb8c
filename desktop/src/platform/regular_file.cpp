#include "platform/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/process.hpp"

namespace pellam::platform {

std::string FileError::text() const { return os_error ? std::string(std::strerror(os_error)) : std::string(reason); }

std::string FileError::os_text() const { return os_error ? os_error_text(os_error) : std::string(reason); }

namespace {

std::unexpected<FileError> os_failure(int err) { return std::unexpected(FileError{err ? err : EIO, {}}); }

// A folder or a link (when links are refused) is the system's error; any
// other kind of file is not ours to read.
std::expected<void, FileError> check_kind(mode_t mode) {
  if (S_ISDIR(mode)) return os_failure(EISDIR);
  if (S_ISLNK(mode)) return os_failure(ELOOP);
  if (!S_ISREG(mode)) return std::unexpected(FileError{0, kNotRegularFile});
  return {};
}

}  // namespace

std::expected<RegularFile, FileError> RegularFile::open(const std::filesystem::path& path, int dir, Links links) {
  const bool follow = links == Links::Follow;
  // The name is pinned first with O_PATH, which has no effect on what it
  // names (a FIFO sees no reader, a device no open), and that object is
  // checked; only a regular file is then opened for reading, through the
  // pinned descriptor, so a name swapped meanwhile changes nothing.
  const int pinned = ::openat(dir, path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (pinned < 0) return os_failure(errno);
  RegularFile pin(pinned, 0);
  struct stat st {};
  if (::fstat(pinned, &st) != 0) return os_failure(errno);
  if (auto k = check_kind(st.st_mode); !k) return std::unexpected(k.error());
  const dev_t dev = st.st_dev;
  const ino_t ino = st.st_ino;
  const std::string reopen = "/proc/self/fd/" + std::to_string(pinned);
  const int fd = ::open(reopen.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  RegularFile f(fd, 0);
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  if (auto k = check_kind(st.st_mode); !k) return std::unexpected(k.error());
  if (st.st_dev != dev || st.st_ino != ino) return std::unexpected(FileError{0, kNotRegularFile});
  // Reads of a regular file ignore the flag on Linux; cleared all the same,
  // so no file system can answer them with EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
  f.size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  f.device_ = st.st_dev;
  return f;
}

RegularFile::RegularFile(RegularFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), device_(o.device_), pos_(o.pos_) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    device_ = o.device_;
    pos_ = o.pos_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, FileError> RegularFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (offset >= size_) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - offset));
  std::size_t n = 0;
  while (n < want) {
    const ssize_t r = ::pread(fd_, buf.data() + n, want - n, static_cast<off_t>(offset + n));
    if (r > 0) {
      n += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return std::unexpected(FileError{0, kFileShrank});
    } else if (errno != EINTR) {
      return os_failure(errno);
    }
  }
  return n;
}

std::expected<std::size_t, FileError> RegularFile::read(std::span<std::uint8_t> buf) {
  auto n = read_at(pos_, buf);
  if (n) pos_ += *n;
  return n;
}

std::expected<std::string, FileError> RegularFile::read_rest(std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t kPiece = 65536;
  std::string out;
  out.resize(static_cast<std::size_t>(size_ - std::min(pos_, size_)));
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t piece = std::min(kPiece, out.size() - at);
    auto n = read({reinterpret_cast<std::uint8_t*>(out.data()) + at, piece});
    if (!n) return std::unexpected(n.error());
    at += *n;
    if (at < out.size() && std::chrono::steady_clock::now() > deadline)
      return std::unexpected(FileError{0, kReadTooLong});
  }
  return out;
}

}  // namespace pellam::platform
