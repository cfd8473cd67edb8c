// The values of the SQL layer: a failure (DbError), a bound parameter or
// column value, and a result row whose columns are read by name with their
// types checked.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "offline/datetime.hpp"

namespace pellam::offline {

// A failure of the SQL layer: SQLite's extended result code and message, or
// a decoding failure of a row (code -1).
struct DbError {
  int code = 0;
  std::string message;
  int sys_errno = 0;  // the system's error behind it, where one is known

  std::string to_string() const;  // display text
  std::string debug() const;      // DbError { code: .., message: ".." }
};

// A bound parameter or a column value.
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// One result row; columns are looked up by name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::expected<std::string, DbError> text(std::string_view column) const;
  std::expected<std::optional<std::string>, DbError> opt_text(std::string_view column) const;
  std::expected<std::int64_t, DbError> i64(std::string_view column) const;
  // Low 32 bits of the stored integer, as SQLite's own int accessor gives.
  std::expected<std::int32_t, DbError> i32(std::string_view column) const;
  std::expected<UtcDateTime, DbError> datetime(std::string_view column) const;
  std::expected<std::optional<UtcDateTime>, DbError> opt_datetime(std::string_view column) const;

  const Value* find(std::string_view column) const;
  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_.at(i); }

 private:
  friend class Connection;
  std::expected<const Value*, DbError> get(std::string_view column) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_rowid = 0;
};

}  // namespace pellam::offline
