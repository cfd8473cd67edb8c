// Why the store could not be opened, and what the user is told to do
// about it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "offline/sql_value.hpp"

namespace pellam::offline {

class OfflineDbError {
 public:
  enum class Kind { AppDataDirNotFound, CreateDirFailed, DatabaseError };

  // The input/output failure of creating the store folder.
  struct IoError {
    int os_code = 0;  // errno, 0 when not from the system
    std::string message;
  };

  static OfflineDbError app_data_dir_not_found() { return OfflineDbError(Kind::AppDataDirNotFound, {}, {}); }
  static OfflineDbError create_dir_failed(IoError e) { return OfflineDbError(Kind::CreateDirFailed, std::move(e), {}); }
  static OfflineDbError database_error(DbError e) { return OfflineDbError(Kind::DatabaseError, {}, std::move(e)); }

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  const DbError& db_error() const { return db_; }

  std::string to_string() const;  // "Failed to get app data directory", ...
  std::string debug() const;      // AppDataDirNotFound, CreateDirFailed(..), DatabaseError(..)

  // Where the store is (its folder for CreateDirFailed); empty when unknown.
  const std::filesystem::path& place() const { return place_; }
  // The copy of a damaged store as it was found, kept beside it.
  const std::optional<std::filesystem::path>& kept_copy() const { return kept_copy_; }
  // Whether SQLite's recovery of an interrupted write ran in the store
  // itself before it was found damaged (no room for a copy to check).
  bool recovered_in_place() const { return recovered_in_place_; }
  // Where a lack of room on the store's disk stopped the open (or the copy
  // of a damaged store): what was needed there and what was free, in bytes.
  struct Room {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
  };
  const std::optional<Room>& room() const { return room_; }
  // A file beside the store that is not a file (a folder, a link, a pipe):
  // where it is, what it is, and what SQLite keeps at that name.
  struct SideFile {
    std::filesystem::path path;
    std::string what;  // "a folder", "a symbolic link to /x", ...
    std::string role;  // "rollback journal", "write-ahead log", ...
  };
  const std::optional<SideFile>& in_the_way() const { return in_the_way_; }
  // A WAL of the store's left beside a store file that is missing or empty,
  // which SQLite would drop: the work may be in the WAL alone.
  struct LogAlone {
    std::filesystem::path wal;
    bool file_missing = false;  // else it is empty
  };
  const std::optional<LogAlone>& log_alone() const { return log_alone_; }
  OfflineDbError at(std::filesystem::path place) && {
    place_ = std::move(place);
    return std::move(*this);
  }
  OfflineDbError with_copy(std::filesystem::path copy) && {
    kept_copy_ = std::move(copy);
    return std::move(*this);
  }
  OfflineDbError after_recovery_in_place() && {
    recovered_in_place_ = true;
    return std::move(*this);
  }
  OfflineDbError short_of_room(Room r) && {
    room_ = r;
    return std::move(*this);
  }
  OfflineDbError blocked_by(SideFile f) && {
    in_the_way_ = std::move(f);
    return std::move(*this);
  }
  OfflineDbError with_log_alone(LogAlone l) && {
    log_alone_ = std::move(l);
    return std::move(*this);
  }

 private:
  OfflineDbError(Kind k, IoError io, DbError db) : kind_(k), io_(std::move(io)), db_(std::move(db)) {}
  Kind kind_;
  IoError io_;
  DbError db_;
  std::filesystem::path place_;
  std::optional<std::filesystem::path> kept_copy_;
  bool recovered_in_place_ = false;
  std::optional<Room> room_;
  std::optional<SideFile> in_the_way_;
  std::optional<LogAlone> log_alone_;
};

// What the user reads beside the error when the store cannot be opened:
// where it is, what was done to it (nothing, or SQLite's recovery), where
// its copy is, and what to do about the cause: damage (a WAL left without
// its store's file among it), a lack of room, a permission, a file in the
// way beside it, or another.
std::string store_failure_help(const OfflineDbError& e);

// "6.5 MiB needed, 2.0 MiB free"; what is needed rounded up, what is free
// down.
std::string room_text(const OfflineDbError::Room& r);

}  // namespace pellam::offline
