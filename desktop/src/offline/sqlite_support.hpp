// What the store's units share about raw SQLite handles: the busy wait,
// the error of a handle, a statement finalized on every path. Internal to
// the offline library.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "offline/sql_value.hpp"

namespace pellam::offline {

// SQLite's own steps of a busy wait: the count-th sleep.
int busy_step_ms(int count);

// SQLite's own busy wait (the same steps, up to busy_timeout()), except that a
// page call's place on the CPU is left while it sleeps. A busy handler.
int wait_while_busy(void*, int count);

// Bytes from 0x80 up are kept as stored; NUL is written \u{0}.
std::string debug_quote(std::string_view s);

// The connection's last error. SQLite keeps the system's error only for
// CANTOPEN and IOERR; for others it may be left from an earlier failure.
DbError error_of(sqlite3* db);

// A refusal for want of room: SQLite's FULL, or the system's ENOSPC/EDQUOT.
bool is_lack_of_room(const DbError& e);

// Finalizes a statement on every path.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace pellam::offline
