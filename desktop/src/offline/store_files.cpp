#include "offline/store_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

namespace pellam::offline {
namespace fs = std::filesystem;

fs::path with_tail(const fs::path& file, std::string_view tail) { return fs::path(file.string() + std::string(tail)); }

namespace {

// Up to `n` bytes from the start of a regular file, never past the end it
// had when opened; the errno when it cannot be opened (EINVAL: not a
// regular file).
std::expected<std::string, int> first_bytes(const fs::path& p, std::size_t n) {
  Fd fd{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  std::string out(std::min<std::size_t>(n, static_cast<std::size_t>(st.st_size)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd.fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // shorter by now
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Whether every byte of a regular file from `from` to the end it had when
// opened is zero; a hole is skipped unread. No when it cannot be read.
bool zeros_from(const fs::path& p, std::uint64_t from) {
  Fd fd{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st{};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto end = static_cast<off_t>(st.st_size);
  std::array<char, 1 << 16> buf;
  for (auto at = static_cast<off_t>(from); at < end;) {
    const off_t data = ::lseek(fd.fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return true;  // a hole to the end
    if (data >= 0) at = data;                      // else the file system cannot say: read on
    if (at >= end) return true;
    const ssize_t r = ::pread(fd.fd, buf.data(), static_cast<std::size_t>(std::min<off_t>(end - at, buf.size())), at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0;  // shorter by now
    if (std::any_of(buf.begin(), buf.begin() + r, [](char c) { return c != 0; })) return false;
    at += r;
  }
  return true;
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0);
}

constexpr std::size_t kWalHeader = 32;
constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit says big-endian checksums
constexpr std::uint32_t kWalVersion = 3007000;

// The store's page size from its header; none when the file is not one.
std::optional<std::uint32_t> page_size_of(const std::string& header) {
  static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (header.size() < 18 || std::string_view(header).substr(0, 16) != kMagic) return std::nullopt;
  const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(header[16])) << 8 |
                          static_cast<unsigned char>(header[17]);
  return n == 1 ? 65536 : n;
}

std::string kind_of(const fs::path& p, fs::file_type t) {
  switch (t) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::symlink: {
      std::error_code ec;
      const fs::path to = fs::read_symlink(p, ec);
      return ec ? "a symbolic link" : "a symbolic link to " + to.string();
    }
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    default: return "not a regular file";
  }
}

}  // namespace

bool in_wal_mode(const fs::path& file) {
  auto header = first_bytes(file, 20);
  return header && header->size() == 20 && (*header)[18] == 2 && (*header)[19] == 2;
}

std::optional<OfflineDbError::SideFile> side_file_in_the_way(const fs::path& file) {
  for (std::string_view tail : kSideTails) {
    const fs::path side = with_tail(file, tail);
    std::error_code ec;
    const auto st = fs::symlink_status(side, ec);
    if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular) continue;
    const char* role = tail == "-journal" ? "rollback journal"
                       : tail == "-wal"   ? "write-ahead log"
                                          : "write-ahead log's index";
    return OfflineDbError::SideFile{side, kind_of(side, st.type()), role};
  }
  return std::nullopt;
}

std::expected<WalHeader, DbError> wal_header(const fs::path& file) {
  const fs::path wal_file = with_tail(file, "-wal");
  auto wal = first_bytes(wal_file, kWalHeader);
  // One that cannot be read is SQLite's to refuse.
  if (!wal || wal->empty()) return WalHeader{};
  auto foreign = [](std::string why) { return WalHeader{WalHeader::Kind::Foreign, std::move(why)}; };
  // The WAL's first bytes, as far as they go, are these: the magic number
  // (of either checksum order) and the format version.
  auto begins_as_one = [&](std::size_t n) {
    std::string start(8, '\0');
    for (int i = 0; i < 4; ++i) start[i] = static_cast<char>(kWalMagic >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) start[4 + i] = static_cast<char>(kWalVersion >> (24 - 8 * i));
    for (std::size_t i = 0; i < std::min(n, start.size()); ++i)
      if ((*wal)[i] != start[i] && !(i == 3 && (*wal)[i] == static_cast<char>(kWalMagic | 1))) return false;
    return true;
  };
  // A crash as its first write began leaves the start of a header, cut
  // short, with zeros to the file's end where its size was recorded before
  // its data: SQLite reads that as empty, and no commit can be in it.
  auto cut_short_with_zeros = [&] {
    std::size_t written = wal->size();
    while (written > 0 && (*wal)[written - 1] == '\0') --written;
    return written < kWalHeader && begins_as_one(written) &&
           (wal->size() < kWalHeader || zeros_from(wal_file, kWalHeader));
  };
  if (wal->size() < kWalHeader) {
    if (cut_short_with_zeros() || begins_as_one(wal->size())) return WalHeader{};
    return foreign("it does not begin as one");
  }
  std::optional<std::string> fault;
  const std::uint32_t magic = be32(*wal, 0);
  if ((magic | 1) != (kWalMagic | 1)) fault = "it does not begin as one";
  else if (const std::uint32_t v = be32(*wal, 4); v != kWalVersion) fault = fmt::format("its format version is {}", v);
  else {
    // SQLite's checksum of the header's first 24 bytes, in 32-bit words of
    // the byte order the magic number names.
    const bool big = magic & 1;
    std::uint32_t s1 = 0, s2 = 0;
    for (std::size_t at = 0; at < 24; at += 8) {
      s1 += (big ? be32(*wal, at) : le32(*wal, at)) + s2;
      s2 += (big ? be32(*wal, at + 4) : le32(*wal, at + 4)) + s1;
    }
    if (s1 != be32(*wal, 24) || s2 != be32(*wal, 28)) fault = "its header's checksum does not match";
  }
  if (fault) {
    if (cut_short_with_zeros()) return WalHeader{};
    return foreign(std::move(*fault));
  }
  const std::uint32_t wal_page = be32(*wal, 8);
  auto store = first_bytes(file, 100);
  // SQLite drops a WAL beside a store file of no pages, or makes that file
  // anew where it is missing, and drops the WAL then.
  if (!store && store.error() == ENOENT) return WalHeader{WalHeader::Kind::Alone, "the store's file is missing"};
  if (!store) {
    std::error_code ec;
    const auto st = fs::symlink_status(file, ec);
    const std::string why = !ec && st.type() != fs::file_type::regular
                                ? fmt::format("it is {}, not a file", kind_of(file, st.type()))
                                : std::strerror(store.error());
    return std::unexpected(DbError{SQLITE_CANTOPEN, fmt::format("cannot read {}: {}", file.string(), why),
                                   store.error()});
  }
  if (store->empty()) return WalHeader{WalHeader::Kind::Alone, "the store's file is empty"};
  // A file that is no store at all is SQLite's to refuse.
  const auto page = page_size_of(*store);
  if (page && *page != wal_page)
    return foreign(fmt::format("its page size is {} bytes, the store's {}", wal_page, *page));
  return WalHeader{WalHeader::Kind::Log, {}};
}

bool maps_shared_memory(const fs::path& file) {
  Fd fd{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return true;
  const auto length = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.fd, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, length);
  return true;
}

}  // namespace pellam::offline
