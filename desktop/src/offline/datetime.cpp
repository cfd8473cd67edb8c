/*
 * Converts between UTC instants, held as whole seconds plus nanoseconds, and their text and
 * millisecond forms. Formatting splits the seconds into a day number and a second of the day, then
 * turns the day number into a calendar date. Parsing runs the other way: a cursor takes fields
 * strictly left to right, `make` checks their ranges, and the date becomes a day count again.
 * Negative instants are divided with rounding down throughout, so the part left over is never
 * negative.
 */
#include "offline/datetime.hpp"

#include <chrono>
#include <fmt/format.h>

namespace pellam::offline {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of its year; 1970-01-01 is
  // handled as the eleventh month of 1969.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01: that date gives era 4 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil, through the same 400-year eras and March-based years.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * 86400;
constexpr std::int64_t kMaxSeconds = days_from_civil(10000, 1, 1) * 86400 - 1;

// Plain division rounds towards zero, which would leave negative remainders before 1970: -1 ms
// must become second -1 plus 999 ms, not second 0 minus 1 ms.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 gives ".120", 1,500
// gives ".000001500".
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

std::string date_time_text(const UtcDateTime& t, char sep) {
  std::int64_t days = floor_div(t.seconds, 86400);
  std::int64_t sod = t.seconds - days * 86400;
  Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", c.y, c.m, c.d, sep, sod / 3600, (sod / 60) % 60,
                     sod % 60, fraction(t.nanos));
}

// A failed read leaves the position where it was, so a caller may try another alternative after
// it.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  std::optional<int> digits(int n) {
    if (i_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char ch = s_[i_ + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    i_ += n;
    return v;
  }
  // One to nine digits of a fraction, as nanoseconds; further digits are cut.
  std::optional<std::uint32_t> frac() {
    std::size_t start = i_;
    std::uint32_t v = 0;
    int n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Digits past the ninth are still consumed, so that a zone after them can be read; leaving
      // them out of v keeps it within 32 bits.
      if (n < 9) {
        v = v * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    // Scales a short fraction up: ".5" becomes 500,000,000.
    for (; n < 9; ++n) v *= 10;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<UtcDateTime> make(int y, int mo, int d, int h, int mi, int s, std::uint32_t ns) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes kDays; February's 29 is narrowed by the
  // leap-year test below.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1]) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                      h * 3600 + mi * 60 + s;
  return UtcDateTime{secs, ns};
}

struct DateHead {
  int y, mo, d;
};

// Checks only digits and dashes; ranges are left to `make`.
std::optional<DateHead> read_date(Cursor& c) {
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  return DateHead{*y, *mo, *d};
}

}  // namespace

UtcDateTime UtcDateTime::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::int64_t s = floor_div(ns, 1000000000);
  return UtcDateTime{s, static_cast<std::uint32_t>(ns - s * 1000000000)};
}

std::optional<UtcDateTime> UtcDateTime::from_millis(std::int64_t ms) {
  std::int64_t s = floor_div(ms, 1000);
  // Checked before s is multiplied back, which also keeps that product from overflowing.
  if (s < kMinSeconds || s > kMaxSeconds) return std::nullopt;
  return UtcDateTime{s, static_cast<std::uint32_t>((ms - s * 1000) * 1000000)};
}

std::int64_t UtcDateTime::millis() const { return seconds * 1000 + static_cast<std::int64_t>(nanos / 1000000); }

std::string format_db_datetime(const UtcDateTime& t) { return date_time_text(t, ' '); }

std::string format_rfc3339(const UtcDateTime& t) { return date_time_text(t, 'T') + "+00:00"; }

std::optional<UtcDateTime> parse_plain_datetime(std::string_view text) {
  Cursor c(text);
  auto date = read_date(c);
  if (!date || !c.eat(' ')) return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto s = c.digits(2);
  if (!s || !c.done()) return std::nullopt;
  return make(date->y, date->mo, date->d, *h, *mi, *s, 0);
}

std::optional<UtcDateTime> parse_stored_datetime(std::string_view text) {
  Cursor c(text);
  auto date = read_date(c);
  if (!date) return std::nullopt;
  if (!c.eat(' ') && !c.eat('T')) return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi) return std::nullopt;
  int s = 0;
  std::uint32_t ns = 0;
  // A fraction is accepted only after seconds, so "10:20.5" fails at the final done().
  if (c.eat(':')) {
    auto sv = c.digits(2);
    if (!sv) return std::nullopt;
    s = *sv;
    if (c.eat('.')) {
      auto f = c.frac();
      if (!f) return std::nullopt;
      ns = *f;
    }
  }
  std::int64_t offset = 0;
  // "Z" leaves the offset at zero, as does a text with no zone, which is thus read as UTC.
  if (c.eat('Z')) {
  } else if (c.peek('+') || c.peek('-')) {
    int sign = c.eat('+') ? 1 : (c.eat('-'), -1);
    auto oh = c.digits(2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!c.done()) return std::nullopt;
  auto t = make(date->y, date->mo, date->d, *h, *mi, s, ns);
  if (!t) return std::nullopt;
  // Local time minus offset gives UTC: 10:00+02:00 is 08:00. This can leave the year range, as
  // 0000-01-01 00:00+01:00 does, hence the check after it.
  t->seconds -= offset;
  if (t->seconds < kMinSeconds || t->seconds > kMaxSeconds) return std::nullopt;
  return t;
}

}  // namespace pellam::offline
