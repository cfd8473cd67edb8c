// Date-times of the offline store: UTC instants with nanosecond precision,
// their stored text form, RFC 3339 text and milliseconds since 1970.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellam::offline {

// Years 0000 to 9999 only, so that every value has the four-digit text form.
struct UtcDateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 .. 999,999,999

  auto operator<=>(const UtcDateTime&) const = default;

  static UtcDateTime now();
  static std::optional<UtcDateTime> from_millis(std::int64_t ms);
  // Whole milliseconds, rounded towards the past (-1000 for 1969-12-31 23:59:59).
  std::int64_t millis() const;
};

// "2024-05-01 10:20:30" plus ".123" / ".123456" / ".123456789" when the
// fraction is not zero.
std::string format_db_datetime(const UtcDateTime& t);
// "2024-05-01T10:20:30.123+00:00" with the same fraction rule.
std::string format_rfc3339(const UtcDateTime& t);

// Exactly "%Y-%m-%d %H:%M:%S", nothing after the seconds.
std::optional<UtcDateTime> parse_plain_datetime(std::string_view text);
// What a stored date-time column may hold: a date, " " or "T", HH:MM with
// optional :SS and fraction, then optional "Z" or a +HH:MM / -HH:MM offset.
std::optional<UtcDateTime> parse_stored_datetime(std::string_view text);

}  // namespace pellam::offline
