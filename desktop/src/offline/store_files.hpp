// The store's file and those SQLite keeps beside it (its rollback journal,
// its write-ahead log and that log's index), as read without SQLite: their
// kind, their headers, and whether their file system maps shared memory.
// Never through a link, never past a file's end. Internal to the offline
// library.
#pragma once

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "offline/store_failure.hpp"

namespace pellam::offline {

// The files SQLite keeps beside the store, each named by the store's name
// and its tail.
inline constexpr std::string_view kSideTails[] = {"-journal", "-wal", "-shm"};

std::filesystem::path with_tail(const std::filesystem::path& file, std::string_view tail);

// A descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the file's header says write-ahead logging (its read and write
// versions are 2).
bool in_wal_mode(const std::filesystem::path& file);

// The first of the store's side files that stands but is not a regular file:
// SQLite could neither use nor replace it. A link is named with its text,
// never followed.
std::optional<OfflineDbError::SideFile> side_file_in_the_way(const std::filesystem::path& file);

// The WAL beside a store, as its header tells.
struct WalHeader {
  enum class Kind {
    // No WAL, or what a crash as its first write began leaves (the start of
    // a header as far as it was written, zeros to its end, or all zeros):
    // SQLite reads that as empty, and no commit can be in it.
    None,
    // A log of this store: its magic number, format version, checksum, and
    // the page size of the store's file.
    Log,
    // A log whose store's file is missing or empty, which SQLite would drop:
    // the work may be in it alone. `why` says which.
    Alone,
    // Not a log of this store; `why` says what is not.
    Foreign,
  };
  Kind kind = Kind::None;
  std::string why;
};

// The WAL beside `file`, read from its header. A DbError: it is a log of a
// store whose file cannot be read (its cause in it).
std::expected<WalHeader, DbError> wal_header(const std::filesystem::path& file);

// Whether the file system of `file` maps shared memory, as the WAL's index
// needs. A FUSE share with direct_io does not. Probed on the file itself,
// read-only, so that nothing is made beside it; yes when it cannot be read
// (SQLite then says why).
bool maps_shared_memory(const std::filesystem::path& file);

}  // namespace pellam::offline
