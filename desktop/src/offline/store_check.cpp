#include "offline/store_check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "offline/sqlite_support.hpp"
#include "offline/store_files.hpp"
#include "platform/private_files.hpp"
#include "runtime/runtime.hpp"

namespace pellam::offline {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kOfflineDb;

// The files SQLite replays into the database at its first read.
constexpr std::string_view kReplayTails[] = {"-journal", "-wal"};

bool is_nonempty_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto n = fs::file_size(p, ec);
  return !ec && n > 0;
}

DbError file_error(std::string_view what, const fs::path& p, int err) {
  return DbError{SQLITE_IOERR, fmt::format("{} {}: {}", what, p.string(), std::strerror(err)), err};
}

// dst (created owner-only, never through a symlink) gets src's bytes, synced.
std::expected<void, DbError> copy_bytes(const fs::path& src, const fs::path& dst) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return std::unexpected(file_error("cannot read", src, errno));
  auto made = platform::open_private_file(dst, O_WRONLY | O_TRUNC);
  if (!made) return std::unexpected(file_error("cannot write", dst, made.error()));
  Fd out{*made};
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error("cannot read", src, errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(file_error("cannot write", dst, errno));
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return std::unexpected(file_error("cannot write", dst, errno));
  return {};
}

// Whether a and b are both missing, or both files of the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const bool ha = fs::is_regular_file(fs::symlink_status(a, ea));
  const bool hb = fs::is_regular_file(fs::symlink_status(b, eb));
  if (!ha || !hb) return ha == hb;
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (fa.fd < 0 || fb.fd < 0) return false;
  std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
  for (;;) {
    ssize_t na = ::read(fa.fd, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    ssize_t got = 0;
    while (got < na) {
      ssize_t nb = ::read(fb.fd, bb.data() + got, static_cast<std::size_t>(na - got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += nb;
    }
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

void remove_with_tails(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  for (std::string_view tail : kSideTails) fs::remove(with_tail(file, tail), ec);
}

// quick_check's findings are not an error of the check itself; a page the
// check cannot read is one of them.
bool is_damage(int code) { return (code & 0xff) == SQLITE_CORRUPT; }

// An "immutable" URI of the file: SQLite reads it as it is, with neither
// locks nor a WAL and its index. Every byte outside the unreserved ones is
// %-escaped.
std::string immutable_uri(const fs::path& file) {
  std::string uri = "file:";
  for (unsigned char c : file.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') uri += static_cast<char>(c);
    else uri += fmt::format("%{:02X}", c);
  }
  return uri + "?immutable=1";
}

// `private_index`: the WAL's index is kept in this connection's memory, for
// a file system that maps no shared memory; the connection then locks the
// file for itself.
std::expected<std::optional<std::string>, DbError> check_file(const fs::path& file, int flags, bool private_index) {
  sqlite3* raw = nullptr;
  // Read-only, a WAL-mode file would get a WAL and its index made beside it
  // (or, in a folder that takes no files, could not be read at all). With
  // no WAL to replay, the file alone holds the store.
  const bool as_is = flags == SQLITE_OPEN_READONLY && in_wal_mode(file);
  int rc = as_is ? sqlite3_open_v2(immutable_uri(file).c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr)
                 : sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::unexpected(DbError{raw ? sqlite3_extended_errcode(raw) : rc,
                                                      raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)});
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, wait_while_busy, nullptr);
  // A WAL is read, never checkpointed into the file, by the check.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto failed = [&]() -> std::expected<std::optional<std::string>, DbError> {
    DbError e = error_of(raw);
    if (is_damage(e.code)) return std::optional<std::string>{e.message};
    return std::unexpected(std::move(e));
  };
  // Before the first read, which opens the WAL.
  if (private_index && !as_is &&
      sqlite3_exec(raw, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(error_of(raw));
  runtime::WatchedWait watched;  // reads every page of the file
  std::vector<std::string> findings;
  {
    Stmt st;
    if (sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &st.s, nullptr) != SQLITE_OK) return failed();
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      auto t = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
      findings.emplace_back(t ? t : "");
    }
    if (rc != SQLITE_DONE) return failed();
  }
  if (findings.size() != 1 || findings[0] != "ok") {
    // One line, its first few findings: the rest is in the kept copy.
    std::string text;
    for (const auto& f : findings) {
      for (char c : f) text += c == '\n' ? std::string("; ") : std::string(1, c);
      text += "; ";
    }
    text.resize(text.size() - 2);
    if (text.size() > 300) text = text.substr(0, 300) + "...";
    return std::optional<std::string>{"quick_check: " + text};
  }
  // A missing table is made by the schema (a first start cut short leaves
  // some), unless rows already there depend on it: made anew, an empty
  // `project` would let the clean-up drop every queued item as an orphan, an
  // empty `sync_queue` would leave every stored project unsent. Those rows
  // are a lost table's, not a first start's.
  std::vector<std::string> missing;
  for (const char* table : {"user_profile", "company", "project", "sync_queue"}) {
    Stmt st;
    if (sqlite3_prepare_v2(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st.s,
                           nullptr) != SQLITE_OK)
      return failed();
    sqlite3_bind_text(st.s, 1, table, -1, SQLITE_STATIC);
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) missing.emplace_back(table);
    else if (rc != SQLITE_ROW) return failed();
  }
  auto lacks = [&](std::string_view t) { return std::find(missing.begin(), missing.end(), t) != missing.end(); };
  auto rows_in = [&](const char* sql) -> std::optional<std::int64_t> {
    Stmt st;
    if (sqlite3_prepare_v2(raw, sql, -1, &st.s, nullptr) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW)
      return std::nullopt;
    return sqlite3_column_int64(st.s, 0);
  };
  std::string stranded;
  if (lacks("project") && !lacks("sync_queue")) {
    auto n = rows_in("SELECT count(*) FROM sync_queue");
    if (!n) return failed();
    if (*n > 0) stranded = fmt::format("sync_queue holds {} queued item{}", *n, *n == 1 ? "" : "s");
  } else if (lacks("sync_queue") && !lacks("project")) {
    auto n = rows_in("SELECT count(*) FROM project");
    if (!n) return failed();
    if (*n > 0) stranded = fmt::format("project holds {} project{}", *n, *n == 1 ? "" : "s");
  }
  if (stranded.empty()) return std::optional<std::string>{};
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  return std::optional<std::string>{
      fmt::format("table{} {} missing while {}", missing.size() > 1 ? "s" : "", names, stranded)};
}


}  // namespace

// What a copy of `file` (with its journal and WAL) needs on its disk, and
// what that disk has free for us.
OfflineDbError::Room room_for_copy(const fs::path& file) {
  OfflineDbError::Room room;
  std::error_code ec;
  for (std::string_view tail : {"", "-journal", "-wal"}) {
    const fs::path p = with_tail(file, tail);
    if (fs::is_regular_file(fs::symlink_status(p, ec))) room.needed += fs::file_size(p, ec);
  }
  struct statvfs st{};
  if (::statvfs(file.parent_path().c_str(), &st) == 0)
    room.free = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  return room;
}

namespace {

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::expected<StoreCheck, DbError> check_offline_store(const fs::path& file) {
  auto found = [](std::expected<std::optional<std::string>, DbError> r,
                  bool in_place) -> std::expected<StoreCheck, DbError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return StoreCheck{std::move(*r), in_place, std::nullopt};
  };
  std::error_code ec;
  const bool missing = !fs::exists(fs::symlink_status(file, ec));
  // SQLite reads a WAL whose header is not valid as empty, or refuses to
  // open beside one of another format version; it drops one beside a store
  // file that is missing or empty. The work in it would be gone without a
  // word, or the store would not open with no word of why.
  auto wal = wal_header(file);
  if (!wal) return std::unexpected(std::move(wal.error()));
  const fs::path wal_file = with_tail(file, "-wal");
  switch (wal->kind) {
    case WalHeader::Kind::Foreign:
      return StoreCheck{
          fmt::format("{} is not a write-ahead log of this store: {}", wal_file.filename().string(), wal->why)};
    case WalHeader::Kind::Alone:
      return StoreCheck{fmt::format("{} beside its write-ahead log {}", wal->why, wal_file.filename().string()),
                        false, OfflineDbError::LogAlone{wal_file, missing}};
    case WalHeader::Kind::None:
    case WalHeader::Kind::Log: break;
  }
  if (missing) return StoreCheck{};
  // A scratch copy left by a check that was cut short goes first.
  const fs::path scratch = with_tail(file, ".check");
  remove_with_tails(scratch);
  bool replays = false;
  for (std::string_view tail : kReplayTails) replays = replays || is_nonempty_file(with_tail(file, tail));
  const bool private_index = !maps_shared_memory(file);
  // Read-only: SQLite refuses (SQLITE_READONLY_ROLLBACK) rather than roll
  // back a journal that turned up since.
  if (!replays) return found(check_file(file, SQLITE_OPEN_READONLY, private_index), false);
  auto copied = [&]() -> std::expected<void, DbError> {
    if (auto c = copy_bytes(file, scratch); !c) return c;
    for (std::string_view tail : kReplayTails) {
      const fs::path side = with_tail(file, tail);
      if (!is_nonempty_file(side)) continue;
      if (auto c = copy_bytes(side, with_tail(scratch, tail)); !c) return c;
    }
    return {};
  }();
  if (copied) {
    auto r = check_file(scratch, SQLITE_OPEN_READWRITE, private_index);
    remove_with_tails(scratch);
    return found(std::move(r), false);
  }
  remove_with_tails(scratch);
  if (!is_lack_of_room(copied.error())) return std::unexpected(std::move(copied.error()));
  // A nearly full disk is where a power cut finds the program as often as
  // anywhere: the store is then recovered in place, as SQLite does at any
  // open (the journal's roll-back alone changes it), and checked after.
  log::warn(kTarget, "No room for a copy of the offline store to check ({}); checking it after SQLite's recovery",
            copied.error().message);
  return found(check_file(file, SQLITE_OPEN_READWRITE, private_index), true);
}

std::expected<fs::path, DbError> keep_store_copy(const fs::path& file, std::chrono::system_clock::time_point when) {
  const std::string prefix = file.filename().string() + ".damaged-";
  // A file without bytes is left out of its copy.
  const bool with_file = is_nonempty_file(file);
  auto is_copy_of_these_bytes = [&](const fs::path& copy) {
    std::error_code ec;
    if (with_file ? !same_bytes(file, copy) : fs::exists(fs::symlink_status(copy, ec))) return false;
    for (std::string_view tail : kReplayTails)
      if (!same_bytes(with_tail(file, tail), with_tail(copy, tail))) return false;
    return true;
  };
  // What the copy is named by: the file's copy, or else what is beside it.
  auto named_by = [&](const fs::path& copy) {
    if (with_file) return copy;
    std::error_code ec;
    for (std::string_view tail : {"-wal", "-journal"})
      if (fs::is_regular_file(fs::symlink_status(with_tail(copy, tail), ec))) return with_tail(copy, tail);
    return copy;
  };
  // A start after start finds the same damage: one copy is enough.
  std::error_code ec;
  std::vector<fs::path> earlier;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    for (std::string_view tail : kReplayTails)
      if (name.ends_with(tail)) name.resize(name.size() - tail.size());
    const fs::path copy = file.parent_path() / name;
    if (std::find(earlier.begin(), earlier.end(), copy) == earlier.end()) earlier.push_back(copy);
  }
  for (const fs::path& copy : earlier)
    if (is_copy_of_these_bytes(copy)) return named_by(copy);
  auto taken = [&](const fs::path& copy) {
    for (std::string_view tail : {"", "-journal", "-wal"})
      if (fs::exists(fs::symlink_status(with_tail(copy, tail), ec))) return true;
    return false;
  };
  fs::path copy = file.parent_path() / (prefix + utc_stamp(when));
  for (int n = 2; taken(copy); ++n) copy = file.parent_path() / (prefix + utc_stamp(when) + "-" + std::to_string(n));
  auto fail = [&](DbError e) -> std::expected<fs::path, DbError> {
    remove_with_tails(copy);
    return std::unexpected(std::move(e));
  };
  if (with_file)
    if (auto c = copy_bytes(file, copy); !c) return fail(c.error());
  for (std::string_view tail : kReplayTails) {
    const fs::path side = with_tail(file, tail);
    if (!fs::is_regular_file(fs::symlink_status(side, ec))) continue;
    if (auto c = copy_bytes(side, with_tail(copy, tail)); !c) return fail(c.error());
  }
  Fd dir{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return named_by(copy);
}

}  // namespace pellam::offline
