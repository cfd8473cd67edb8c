// The store's check at the open, before anything writes it, and the copy
// of a damaged store kept beside it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "offline/sql_value.hpp"
#include "offline/store_failure.hpp"

namespace pellam::offline {

// What the check at the open found.
struct StoreCheck {
  std::optional<std::string> damage;  // none: sound, or not there yet
  // SQLite's recovery (a hot journal's roll-back) ran in the file itself:
  // there was no room beside it for a copy to check first.
  bool recovered_in_place = false;
  // The damage is a WAL left beside a store file that is missing or empty.
  std::optional<OfflineDbError::LogAlone> log_alone;
};

// The check at the open, before anything else writes the file: PRAGMA
// quick_check, and that no table of the schema is missing while another
// holds rows that depend on it (queued items without `project`, projects
// without `sync_queue`); other missing tables are a first start cut short,
// which the schema completes. A WAL whose header is not one of this store's
// is damage (SQLite would read it as empty, or not open the store at all
// for another format version); one cut short, or of zeros, is not, since it
// is what a crash in the middle of a write leaves. A WAL of this store's
// beside a store file that is missing or empty is damage too: SQLite would
// drop it, and the work may be in it alone. A hot journal or a
// WAL would be replayed into the file by the first read, so a store that
// has one is checked on a scratch copy; where the disk has no room for that
// copy, SQLite recovers the file in place, as any open would, and the check
// runs after. Where the file system maps no shared memory the WAL's index
// is kept in the check's own memory. A file that cannot be read at all is a
// DbError.
std::expected<StoreCheck, DbError> check_offline_store(const std::filesystem::path& file);

// Keeps a byte-for-byte copy of `file` and of its journal and WAL where
// present, beside it under a name dated `when` (UTC); a copy of the same
// bytes kept by an earlier start is reused. A store file that is missing or
// empty is not copied, only what is beside it. The copy's path: that of the
// file's copy, or else of the WAL's (or the journal's).
std::expected<std::filesystem::path, DbError> keep_store_copy(const std::filesystem::path& file,
                                                              std::chrono::system_clock::time_point when);

// What a copy of `file` (with its journal and WAL) needs on its disk, and
// what that disk has free for us.
OfflineDbError::Room room_for_copy(const std::filesystem::path& file);

}  // namespace pellam::offline
