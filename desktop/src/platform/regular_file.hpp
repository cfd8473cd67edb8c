// Reading a file that someone else may have swapped for a FIFO, a device, a
// socket or a link to any of them: nothing but a regular file is ever opened
// for reading. The name is pinned with O_PATH and that object checked first,
// so the open never waits for a writer or a carrier, nor has a device's own
// effects. No read goes past the size the file had at the open: a file that
// grows meanwhile reads as it was then (one that is appended to, exactly
// so), and a file that never ends although it states a size, as
// /proc/self/pagemap (size 0), reads as empty.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace pellam::platform {

// The helper's own reasons, beside the system's errors.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kFileShrank = "file shrank while it was read";
inline constexpr std::string_view kReadTooLong = "reading the file took too long";

struct FileError {
  int os_error = 0;         // errno; 0 for one of the reasons above
  std::string_view reason;  // set when os_error is 0
  // "No such file or directory", or the reason.
  std::string text() const;
  // "No such file or directory (os error 2)", or the reason.
  std::string os_text() const;
};

class RegularFile {
 public:
  enum class Links { Follow, Refuse };

  // Opens `path` (taken against the folder descriptor `dir` when relative)
  // for reading: close-on-exec, in blocking mode again. A folder gives
  // EISDIR; with Links::Refuse a link gives ELOOP, as O_NOFOLLOW does.
  static std::expected<RegularFile, FileError> open(const std::filesystem::path& path, int dir = AT_FDCWD,
                                                    Links links = Links::Follow);

  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // Bytes the file had at the open; no read goes past them.
  std::uint64_t size() const { return size_; }
  // The device number (st_dev) of its file system.
  std::uint64_t device() const { return device_; }

  // Fills `buf` from `offset`, cut at the size; gives the bytes read (0 at
  // or past the size). The file ending before its size is kFileShrank. Safe
  // to call from several threads at once.
  std::expected<std::size_t, FileError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;
  // The same from where the last read() ended.
  std::expected<std::size_t, FileError> read(std::span<std::uint8_t> buf);
  // The rest of the file up to its size, as bytes in a text (callers bound
  // the size first: it is taken in one go); kReadTooLong once `deadline`
  // has passed between two pieces (a share that crawls). One piece that
  // stalls is not bounded: a caller that must not wait reads on a thread it
  // may leave (runtime/bounded.hpp).
  std::expected<std::string, FileError> read_rest(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t pos_ = 0;
};

}  // namespace pellam::platform
