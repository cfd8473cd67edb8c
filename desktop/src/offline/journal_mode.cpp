#include "offline/journal_mode.hpp"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "offline/connection.hpp"
#include "offline/sqlite_support.hpp"
#include "offline/store_files.hpp"

namespace pellam::offline {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kOfflineDb;

// The shared index of a WAL is a file mapped by every connection; where the
// file system maps no shared memory (a FUSE share without it), every read of
// a WAL-mode file fails.
bool is_shared_index_failure(const DbError& e) {
  switch (e.code) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_SHMMAP: return true;
    default: return false;
  }
}

// A connection that locks the file for itself keeps the index in its own
// memory, so it can take the file back to the rollback journal, writing any
// WAL into it first.
std::expected<void, DbError> back_to_rollback_journal(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::unexpected(raw ? error_of(raw) : DbError{rc, sqlite3_errstr(rc)});
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, wait_while_busy, nullptr);
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=DELETE"}) {
    Stmt st;
    if (sqlite3_prepare_v2(raw, sql, -1, &st.s, nullptr) != SQLITE_OK) return std::unexpected(error_of(raw));
    int step;
    while ((step = sqlite3_step(st.s)) == SQLITE_ROW) {
    }
    if (step != SQLITE_DONE) return std::unexpected(error_of(raw));
  }
  return {};
}

// Once the file is in rollback mode no connection reads the index; one left
// there (a crashed run's, or of a try that could not map it) is only in the
// way.
void drop_unused_index(const fs::path& file) {
  if (in_wal_mode(file)) return;
  const fs::path shm = with_tail(file, "-shm");
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(shm, ec))) fs::remove(shm, ec);
}

}  // namespace

void use_write_ahead_log(const fs::path& file) {
  auto fall_back = [&](const DbError& cause) {
    if (is_shared_index_failure(cause)) {
      if (auto back = back_to_rollback_journal(file); !back) {
        log::warn(kTarget, "The offline store's folder cannot hold a write-ahead log ({}), and the store could not "
                           "be taken back to its rollback journal: {}",
                  cause.message, back.error().message);
        return;
      }
      drop_unused_index(file);
    }
    log::warn(kTarget, "The offline store keeps its rollback journal: write-ahead logging cannot be had there ({})",
              cause.message);
  };
  if (!maps_shared_memory(file)) {
    // Each connection would have to keep the index in its own memory, where
    // the pool's others cannot see it, so the store keeps its rollback
    // journal there; no connection tries the WAL, which would leave an index
    // file beside it. Said when the journal is taken: for a new store, or
    // one in WAL mode (made elsewhere, or a WAL left by a run where the index
    // could be mapped); a store found in rollback mode keeps it silently.
    std::error_code ec;
    const bool is_new = fs::file_size(file, ec) == 0 && !ec;
    const bool had_wal = in_wal_mode(file) || fs::exists(fs::symlink_status(with_tail(file, "-wal"), ec));
    if (!is_new && !had_wal) return drop_unused_index(file);
    return fall_back(DbError{SQLITE_IOERR_SHMMAP, "its file system maps no shared memory"});
  }
  auto conn = Connection::open(file, /*create=*/false);
  if (!conn) {
    // The pool's own open says why, unless the WAL is the cause.
    if (is_shared_index_failure(conn.error())) fall_back(conn.error());
    return;
  }
  auto row = (*conn)->fetch_optional("PRAGMA journal_mode=WAL");
  if (!row) return fall_back(row.error());
  const Value* mode = *row ? &(**row).at(0) : nullptr;
  const std::string* text = mode ? std::get_if<std::string>(mode) : nullptr;
  if (!text || *text != "wal") return fall_back(DbError{SQLITE_OK, "SQLite kept journal mode " + (text ? *text : "?")});
  // The index is made and mapped at the first read.
  if (auto read = (*conn)->execute("SELECT count(*) FROM sqlite_master"); !read) {
    conn->reset();
    fall_back(read.error());
  }
}

}  // namespace pellam::offline
