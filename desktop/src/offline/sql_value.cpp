/*
 * Reads typed columns out of a result row by name and reports failures as DbError values. The
 * readers are layered: find looks the name up, get turns an absent column into an error, opt_text
 * and i64 check the stored type, and text, i32 and the date-time readers build on those two.
 * Values are not converted between numbers and text.
 */
#include "offline/sql_value.hpp"

#include <fmt/format.h>

#include "offline/sqlite_support.hpp"

namespace pellam::offline {
namespace {

// Code -1 masks to 255 and sys_errno stays 0, so is_lack_of_room does not match a decoding
// failure.
DbError decode_error(std::string msg) { return DbError{-1, std::move(msg)}; }

const char* type_name(const Value& v) {
  // The numbers follow the order of alternatives in Value; reordering the variant would make these
  // names wrong.
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

}  // namespace

std::string DbError::to_string() const { return message; }

std::string DbError::debug() const { return fmt::format("DbError {{ code: {}, message: {} }}", code, debug_quote(message)); }

// Names must match exactly, and the first of duplicates wins. The pointer is into this row and
// lasts no longer than it; a stored NULL still gives a non-null pointer.
const Value* Row::find(std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == column) return &values_[i];
  return nullptr;
}

std::expected<const Value*, DbError> Row::get(std::string_view column) const {
  const Value* v = find(column);
  if (!v) return std::unexpected(decode_error(fmt::format("no column found for name: {}", column)));
  return v;
}

std::expected<std::optional<std::string>, DbError> Row::opt_text(std::string_view column) const {
  auto v = get(column);
  if (!v) return std::unexpected(v.error());
  if (std::holds_alternative<std::nullptr_t>(**v)) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(*v)) return std::optional<std::string>{*s};
  // A blob's bytes pass as text unchanged, with no check of their encoding.
  if (auto* b = std::get_if<Blob>(*v)) return std::optional<std::string>{b->bytes};
  return std::unexpected(decode_error(
      fmt::format("error decoding column \"{}\": mismatched types; expected TEXT, found {}", column, type_name(**v))));
}

std::expected<std::string, DbError> Row::text(std::string_view column) const {
  auto v = opt_text(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(decode_error(fmt::format("error decoding column \"{}\": unexpected null", column)));
  return std::move(**v);
}

std::expected<std::int64_t, DbError> Row::i64(std::string_view column) const {
  auto v = get(column);
  if (!v) return std::unexpected(v.error());
  // A REAL is refused even when whole: 2.0 is a type mismatch, not 2.
  if (auto* i = std::get_if<std::int64_t>(*v)) return *i;
  if (std::holds_alternative<std::nullptr_t>(**v))
    return std::unexpected(decode_error(fmt::format("error decoding column \"{}\": unexpected null", column)));
  return std::unexpected(decode_error(fmt::format(
      "error decoding column \"{}\": mismatched types; expected INTEGER, found {}", column, type_name(**v))));
}

std::expected<std::int32_t, DbError> Row::i32(std::string_view column) const {
  auto v = i64(column);
  if (!v) return std::unexpected(v.error());
  // Out-of-range values wrap without an error: 4294967301 reads as 5, and 4294967295 as -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

std::expected<std::optional<UtcDateTime>, DbError> Row::opt_datetime(std::string_view column) const {
  auto v = opt_text(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<UtcDateTime>{};
  // Text that does not parse is an error, so an empty result means NULL and nothing else.
  auto t = parse_stored_datetime(**v);
  if (!t)
    return std::unexpected(
        decode_error(fmt::format("error decoding column \"{}\": not a date-time: {}", column, debug_quote(**v))));
  return std::optional<UtcDateTime>{*t};
}

std::expected<UtcDateTime, DbError> Row::datetime(std::string_view column) const {
  auto v = opt_datetime(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(decode_error(fmt::format("error decoding column \"{}\": unexpected null", column)));
  return **v;
}

}  // namespace pellam::offline
