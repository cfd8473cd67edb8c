#include "offline/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "offline/journal_mode.hpp"
#include "offline/sqlite_support.hpp"
#include "offline/store_files.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {
namespace {

constexpr std::string_view kTarget = log::targets::kOfflineDb;

}  // namespace

std::filesystem::path store_folder(const std::filesystem::path& base) { return base / "Norvik" / "Pellam" / "db"; }

std::expected<std::filesystem::path, platform::FsError> make_store_folder(const std::filesystem::path& base) {
  return platform::create_private_dirs(base, std::filesystem::path("Norvik") / "Pellam" / "db");
}

std::optional<std::filesystem::path> prepare_store_lock() {
  auto base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  auto folder = make_store_folder(*base);
  if (!folder) return std::nullopt;
  return *folder / kStoreLockName;
}

std::string connection_text(const std::filesystem::path& file) {
  std::string s = file.string();
  for (char& c : s)
    if (c == '\\') c = '/';
  return "sqlite://" + s;
}

std::expected<std::filesystem::path, DbError> parse_connection_text(std::string_view text) {
  constexpr std::string_view scheme = "sqlite://";
  if (text.substr(0, scheme.size()) != scheme || text.size() == scheme.size())
    return std::unexpected(DbError{SQLITE_MISUSE, fmt::format("invalid connection text: {}", text)});
  return std::filesystem::path(std::string(text.substr(scheme.size())));
}

std::expected<DbPool, OfflineDbError> init_offline_db() { return init_offline_db_at(platform::local_app_data_dir()); }

std::expected<DbPool, OfflineDbError> init_offline_db_at(const std::optional<std::filesystem::path>& base) {
  if (!base) return std::unexpected(OfflineDbError::app_data_dir_not_found());
  const std::filesystem::path folder = store_folder(*base);
  auto made = runtime::spawn_blocking([&base] { return make_store_folder(*base); });
  if (!made) return std::unexpected(OfflineDbError::create_dir_failed({0, made.error().message}).at(folder));
  if (!*made)
    return std::unexpected(
        OfflineDbError::create_dir_failed({made->error().code, made->error().message}).at(folder));

  const std::string text = connection_text(folder / "pellam.sqlite");
  log::info(kTarget, "Initializing Offline SQLite DB at: {}", text);
  auto file = parse_connection_text(text);
  if (!file) return std::unexpected(OfflineDbError::database_error(file.error()));
  // SQLite cannot use or replace a journal, WAL or index that is not a file;
  // what a link there points to is nothing of the store's.
  if (auto side = side_file_in_the_way(*file)) {
    DbError cause{SQLITE_CANTOPEN, fmt::format("{} is {}, not a file", side->path.string(), side->what)};
    return std::unexpected(OfflineDbError::database_error(std::move(cause)).at(*file).blocked_by(std::move(*side)));
  }
  // A failure for want of room says how much is needed: room for the store
  // once more covers a copy of it and any journal.
  auto failure = [&](DbError cause) {
    auto e = OfflineDbError::database_error(std::move(cause)).at(*file);
    if (!is_lack_of_room(e.db_error())) return e;
    auto room = room_for_copy(*file);
    room.needed = std::max<std::uint64_t>(room.needed, 1 << 20);
    return std::move(e).short_of_room(room);
  };
  // A damaged store is never written: not its schema, not a queued item,
  // and not a journal's roll-back unless its disk has no room for a copy to
  // check (SQLite's recovery then runs in it, as at any open). The program
  // stops on it as on any store it cannot open, and the file is kept twice:
  // in place and, room allowing, in the copy beside it.
  auto found = check_offline_store(*file);
  if (!found) return std::unexpected(failure(found.error()));
  if (found->damage) {
    auto copy = keep_store_copy(*file, std::chrono::system_clock::now());
    const bool in_place = found->recovered_in_place;
    // A WAL left without its store's file: what is kept, and may hold the
    // work, is the WAL.
    const auto& alone = found->log_alone;
    const std::string it = alone ? "its write-ahead log" : "it";
    std::optional<OfflineDbError::Room> room;
    if (!copy && is_lack_of_room(copy.error())) room = room_for_copy(*file);
    const std::string how = copy ? fmt::format("a copy of {} as {} is kept at {}", it,
                                               in_place ? "it is now" : "found", copy->string())
                                 : fmt::format("no copy of {} could be kept: {}{}", it, copy.error().message,
                                               room ? " (" + room_text(*room) + ")" : "");
    const std::string state = in_place ? "its interrupted write was rolled back in it by SQLite, there being no room "
                                         "to check a copy first, and it is otherwise left as found"
                                       : it + " is left as found";
    auto e = OfflineDbError::database_error(
                 {SQLITE_CORRUPT, fmt::format("the store is damaged ({}); {}, {}", *found->damage, state, how)})
                 .at(*file);
    if (in_place) e = std::move(e).after_recovery_in_place();
    if (room) e = std::move(e).short_of_room(*room);
    if (alone) e = std::move(e).with_log_alone(*alone);
    return std::unexpected(copy ? std::move(e).with_copy(*copy) : std::move(e));
  }
  // Patient data: the file is created owner-only before SQLite opens it (its
  // -wal and -shm files take the database file's mode), and older files of a
  // looser mode are tightened. Only now: made before the check, an empty
  // file would stand where a store deleted by hand left its WAL.
  if (auto fd = platform::open_private_file(*file, O_RDWR)) ::close(*fd);
  for (const char* tail : {"-wal", "-shm", "-journal"}) platform::make_file_private(file->string() + tail);
  // A hot journal of a store from before is rolled back by the first read.
  use_write_ahead_log(*file);
  auto pool = DbPool::open(*file, kMaxConnections, /*create=*/true);
  if (!pool) return std::unexpected(failure(pool.error()));
  if (auto s = create_offline_schema(*pool); !s) {
    pool->close();
    return std::unexpected(failure(s.error()));
  }
  return std::move(*pool);
}

}  // namespace pellam::offline
