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

namespace pellam::offline {
namespace fs = std::filesystem;

fs::path with_tail(const fs::path& file, std::string_view tail) { return fs::path(file.string() + std::string(tail)); }

namespace {

// Up to `n` bytes from the start of a regular file, never past the end it
// had when opened; none when it cannot be read or is not a regular file.
std::optional<std::string> first_bytes(const fs::path& p, std::size_t n) {
  Fd fd{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st{};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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

std::optional<std::string> wal_header_fault(const fs::path& file) {
  auto wal = first_bytes(with_tail(file, "-wal"), kWalHeader);
  if (!wal || wal->empty()) return std::nullopt;
  if (wal->size() < kWalHeader) {
    // Cut short as its first write began, unless what there is of it is
    // already not a WAL's start.
    std::string start(8, '\0');
    for (int i = 0; i < 4; ++i) start[i] = static_cast<char>(kWalMagic >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) start[4 + i] = static_cast<char>(kWalVersion >> (24 - 8 * i));
    for (std::size_t i = 0; i < std::min(wal->size(), start.size()); ++i)
      if ((*wal)[i] != start[i] && !(i == 3 && (*wal)[i] == static_cast<char>(kWalMagic | 1)))
        return std::string("it does not begin as one");
    return std::nullopt;
  }
  const std::uint32_t magic = be32(*wal, 0);
  if ((magic | 1) != (kWalMagic | 1)) return std::string("it does not begin as one");
  if (const std::uint32_t v = be32(*wal, 4); v != kWalVersion) return fmt::format("its format version is {}", v);
  // SQLite's checksum of the header's first 24 bytes, in 32-bit words of
  // the byte order the magic number names.
  const bool big = magic & 1;
  std::uint32_t s1 = 0, s2 = 0;
  for (std::size_t at = 0; at < 24; at += 8) {
    s1 += (big ? be32(*wal, at) : le32(*wal, at)) + s2;
    s2 += (big ? be32(*wal, at + 4) : le32(*wal, at + 4)) + s1;
  }
  if (s1 != be32(*wal, 24) || s2 != be32(*wal, 28)) return std::string("its header's checksum does not match");
  const std::uint32_t wal_page = be32(*wal, 8);
  auto store = first_bytes(file, 100);
  if (store && store->empty()) return std::string("the store's file beside it is empty");
  // A file that is no store at all is SQLite's to refuse.
  const auto page = page_size_of(*store);
  if (page && *page != wal_page) return fmt::format("its page size is {} bytes, the store's {}", wal_page, *page);
  return std::nullopt;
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
