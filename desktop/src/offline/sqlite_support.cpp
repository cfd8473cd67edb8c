/*
 * Supplies the store's SQLite helpers: a bounded wait for locks and the reading of a connection's
 * errors. error_of fills the fields that is_lack_of_room later tests, so it must run before
 * another call on the handle replaces the error.
 */
#include "offline/sqlite_support.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "model/json_reader.hpp"
#include "offline/connection.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {

int busy_step_ms(int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  return kDelays[std::min(count, kSteps - 1)];
}

int wait_while_busy(void*, int count) {
  // Entry n is the sum of the delays before step n; from the last entry on, 100 ms steps are
  // added, so count 13 gives 228 + 2 * 100 = 428.
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(std::size(kTotals));
  const int limit = static_cast<int>(busy_timeout().count());
  int delay = busy_step_ms(count);
  const int prior = count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  if (prior + delay > limit) delay = limit - prior;
  // Zero makes SQLite stop retrying and report busy.
  if (delay <= 0) return 0;
  runtime::OffCpu off;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

std::string debug_quote(std::string_view s) {
  return model::quote_text(s, {.unicode = false, .short_nul = false});
}

DbError error_of(sqlite3* db) {
  DbError e{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  const int primary = e.code & 0xff;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) e.sys_errno = sqlite3_system_errno(db);
  return e;
}

bool is_lack_of_room(const DbError& e) {
  return (e.code & 0xff) == SQLITE_FULL || e.sys_errno == ENOSPC || e.sys_errno == EDQUOT;
}

}  // namespace pellam::offline
