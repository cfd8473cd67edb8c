/*
 * Turns a failure to open the offline store into text: a one-line error, a debug form, and the
 * advice the user reads with them. The advice is settled in steps: the two folder failures answer
 * at once, then a file in the way beside the store, and only then is the DbError sorted into a
 * cause. What the open attached to the error (place, kept copy, room, lone log, recovery in place)
 * picks the wording within a cause, so the text claims no more than the error carries.
 */
#include "offline/store_failure.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "offline/sqlite_support.hpp"

namespace pellam::offline {

// Gives the bare cause; the place, the kept copy and the room figures are left to
// store_failure_help.
std::string OfflineDbError::to_string() const {
  switch (kind_) {
    case Kind::AppDataDirNotFound: return "Failed to get app data directory";
    case Kind::CreateDirFailed: return "Failed to create app data directory: " + io_.message;
    case Kind::DatabaseError: return "Database error: " + db_.to_string();
  }
  // Only a kind_ outside the enumeration gets here. The switch has no default, so a compiler that
  // checks switches can point out a new Kind left unhandled.
  return {};
}

std::string OfflineDbError::debug() const {
  switch (kind_) {
    case Kind::AppDataDirNotFound: return "AppDataDirNotFound";
    case Kind::CreateDirFailed:
      // Doubled braces are fmt's escape for a single one: an os_code of 13 prints as
      // CreateDirFailed(Os { code: 13, message: ... }), while 0 prints the Custom form, without a
      // code.
      if (io_.os_code == 0) return fmt::format("CreateDirFailed(Custom {{ message: {} }})", debug_quote(io_.message));
      return fmt::format("CreateDirFailed(Os {{ code: {}, message: {} }})", io_.os_code, debug_quote(io_.message));
    case Kind::DatabaseError: return "DatabaseError(" + db_.debug() + ")";
  }
  return {};
}

namespace {

enum class Cause { Damage, NoRoom, Permission, Other };

// The order of the tests decides where several match: damage goes before lack of room, and both
// before permission.
Cause cause_of(const DbError& e) {
  // SQLite's extended codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX is 779,
  // and 779 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = e.code & 0xff;
  // SQLITE_NOTADB is not counted as damage; the texts for other causes allow for a file that is no
  // store of Pellam's.
  if (primary == SQLITE_CORRUPT) return Cause::Damage;
  if (is_lack_of_room(e)) return Cause::NoRoom;
  if (e.sys_errno == EACCES || e.sys_errno == EPERM) return Cause::Permission;
  // SQLite's own code decides only where no errno was recorded; a recorded errno is the closer
  // account of what went wrong.
  if (e.sys_errno == 0 && (primary == SQLITE_PERM || primary == SQLITE_AUTH || primary == SQLITE_READONLY))
    return Cause::Permission;
  return Cause::Other;
}

// "6.5 MiB"; what is needed rounded up, what is free down.
std::string mib(std::uint64_t bytes, bool up) {
  // Counted in tenths of a MiB, so that rounding acts on the one digit printed: 6800000 bytes are
  // 64.85 tenths, "6.5 MiB" rounded up and "6.4 MiB" down. Rounding the two figures apart keeps a
  // small shortage visible: what is needed never prints the same as a smaller amount free.
  const double tenths = static_cast<double>(bytes) / (1024.0 * 1024.0 / 10.0);
  return fmt::format("{:.1f} MiB", (up ? std::ceil(tenths) : std::floor(tenths)) / 10.0);
}

}  // namespace

std::string room_text(const OfflineDbError::Room& r) {
  return fmt::format("{} needed, {} free", mib(r.needed, true), mib(r.free, false));
}

std::string store_failure_help(const OfflineDbError& e) {
  switch (e.kind()) {
    case OfflineDbError::Kind::AppDataDirNotFound:
      return "Pellam found no folder for its data. Set HOME (or XDG_DATA_HOME) to a folder of yours, then start "
             "Pellam again.";
    case OfflineDbError::Kind::CreateDirFailed:
      // A used-up quota (EDQUOT) gets the same advice as a full disk.
      if (e.io_error().os_code == ENOSPC || e.io_error().os_code == EDQUOT)
        return fmt::format("The offline store's folder {} could not be made: its disk is full. Free some room on "
                           "it, then start Pellam again.",
                           e.place().string());
      return fmt::format("The offline store's folder {} could not be made. Make sure nothing else stands at that "
                         "place and that you may write there, then start Pellam again.",
                         e.place().string());
    case OfflineDbError::Kind::DatabaseError: break;
  }
  const std::string where = e.place().empty() ? "The offline store" : "The offline store " + e.place().string();
  // Goes before the cause: whatever code SQLite gave, the remedy is to move this side file, and
  // the advice on permissions or damage would mislead.
  if (const auto& side = e.in_the_way())
    return fmt::format("{} could not be opened: beside it, {} is {}, where SQLite keeps the store's {} in a file of "
                       "that name. Pellam has not changed the store, and has neither opened nor followed {}. Move {} "
                       "out of that folder, then start Pellam again: projects and work saved while offline are kept "
                       "in the store's file.",
                       where, side->path.string(), side->what, side->role, side->path.filename().string(),
                       side->path.filename().string());
  switch (cause_of(e.db_error())) {
    case Cause::Damage: {
      // Looked at only under Damage, so an error given with_log_alone needs a DbError whose
      // primary code is SQLITE_CORRUPT for this text to appear.
      if (const auto& alone = e.log_alone()) {
        std::string done = fmt::format("{} is {}, and its write-ahead log {} is left beside it. Pellam has not changed "
                                       "the log",
                                       where, alone->file_missing ? "missing" : "empty", alone->wal.string());
        // A kept copy wins over the room figures; with neither, the text says that no copy was
        // kept and gives no reason.
        if (e.kept_copy())
          done += fmt::format(", and a copy of it as it was found is kept at {}", e.kept_copy()->string());
        else if (e.room())
          done += fmt::format(", and no copy of it could be kept: its disk has too little room ({})",
                              room_text(*e.room()));
        else
          done += ", and no copy of it could be kept";
        // The log is named in both cases, since left behind it would be found as damage again at
        // the next open. An empty store.db gives "store.db and store.db-wal", a missing one
        // "store.db-wal" alone.
        const std::string move = alone->file_missing ? alone->wal.filename().string()
                                                     : fmt::format("{} and {}", e.place().filename().string(),
                                                                   alone->wal.filename().string());
        return fmt::format("{}. Projects and work saved while offline may be in that log: keep it, and ask your "
                           "administrator or support to recover them. To start with a new, empty store, move {} out "
                           "of that folder, then start Pellam again.",
                           done, move);
      }
      // Begins with a space and a verb because it is joined straight onto `where`.
      std::string done = e.recovered_in_place()
                             ? " is damaged. SQLite rolled back an interrupted write in it, as any open does (its "
                               "disk had no room to check a copy first); Pellam changed nothing else in it"
                             : " is damaged. Pellam has not changed it";
      // After a recovery in place the copy holds the file as rolled back, so it must not be
      // described as the store as it was found.
      if (e.kept_copy())
        done += fmt::format(", and a copy of it as it {} is kept at {}", e.recovered_in_place() ? "is now" : "was found",
                            e.kept_copy()->string());
      else if (e.room())
        done += fmt::format(", and no copy of it could be kept: its disk has too little room ({})",
                            room_text(*e.room()));
      else
        done += ", and no copy of it could be kept";
      return fmt::format("{}{}. Projects and work saved while offline may be in that file: keep it, and ask your "
                         "administrator or support to recover them. To start with a new, empty store, move the "
                         "damaged file (with its -journal or -wal file, if there is one) out of that folder, then start "
                         "Pellam again.",
                         where, done);
    }
    case Cause::NoRoom:
      return fmt::format("{} could not be opened: its disk has too little room{}. Pellam has not changed it: projects "
                         "and work saved while offline are kept in that file. Free room on that disk, then start "
                         "Pellam again.",
                         where, e.room() ? " (" + room_text(*e.room()) + ")" : "");
    case Cause::Permission:
      return fmt::format("{} could not be opened. Pellam has not changed it: projects and work saved while offline "
                         "are kept in that file. Make sure the file belongs to you and that you may write to it and "
                         "its folder, then start Pellam again; if it is not a store of Pellam's, move it away first.",
                         where);
    case Cause::Other: break;
  }
  // "The cause above" is the error's own text, so this help has to be shown below it.
  return fmt::format("{} could not be opened. Pellam has not changed it: projects and work saved while offline are "
                     "kept in that file. Once the cause above is put right, start Pellam again; if the file is not a "
                     "store of Pellam's, move it away first.",
                     where);
}

}  // namespace pellam::offline
