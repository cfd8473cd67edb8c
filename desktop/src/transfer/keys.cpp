// Transfer mode, object keys, download names and the debug forms of texts.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "cloud/status.hpp"
#include "env/app_mode.hpp"
#include "transfer/transfer.hpp"
#include "util/text.hpp"

namespace pellam::transfer {

// Compares the app mode, then turns projects and URLs into storage keys and file names. A key
// starts from the project's created_at text, which is parsed as milliseconds, floored to a UTC day
// and converted to a calendar date; the creator, project id and file name follow. In the other
// direction, a URL's last piece is percent-decoded into a name, which can be tested for being a
// single path component. Nothing here keeps state.
bool uses_file_service(std::string_view app_mode) { return app_mode == "local"; }

const std::string& read_app_mode() { return env::app_mode(); }

namespace {

struct Ymd {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Ymd civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. Years then start in March, so the leap day comes last and month
  // lengths follow one formula.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing: the era's last day, 146096, gives 145999 /
  // 365 = 399, where a plain division would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, hence the added 1. Day 0 arrives
  // here as y 1969, mp 10 and returns 1970-01-01.
  return {y + (m <= 2), m, d};
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate negatively so that the minimum value parses too.
  std::int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
    // final 8 still fits, a 9 is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero; without this step -1 ms would land on 1970-01-01 instead of
  // 1969-12-31.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Ymd key_date(const std::string& created_at) {
  if (auto ms = parse_i64(created_at)) {
    const Ymd d = civil_from_days(floor_div(*ms, 86400000));
    // A number whose year falls outside this range is treated like unparsable text and gets
    // today's date.
    if (d.year >= -262143 && d.year < 262143) return d;
  }
  const auto now = std::chrono::system_clock::now();
  const auto days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  return civil_from_days(days);
}

std::string year_text(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  // The width counts the sign: 10000 becomes "+10000" and -1 becomes "-0001".
  return fmt::format("{:+05}", y);
}

std::string prefix_of(const model::Project& p) {
  const Ymd d = key_date(p.created_at);
  return fmt::format("{}/{:02}/{:02}/{}/{}", year_text(d.year), d.month, d.day, p.creator_id, p.id);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string object_key(const model::Project& project, std::string_view file_name) {
  return prefix_of(project) + "/" + std::string(file_name);
}

std::string object_key_prefix(const model::Project& project, std::optional<std::string_view> file_name) {
  if (file_name) return object_key(project, *file_name);
  return prefix_of(project);
}

std::optional<std::string> filename_from_url(std::string_view url) {
  url = url.substr(0, url.find('?'));
  std::string_view piece;
  std::size_t start = 0;
  while (start <= url.size()) {
    std::size_t end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    // Empty pieces leave the previous one in place, so "a/b.txt/" still yields "b.txt".
    if (end > start) piece = url.substr(start, end - start);
    start = end + 1;
  }
  if (piece.empty()) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    // Both digits must be present; an incomplete or non-hexadecimal escape is kept literally.
    // "a%2Fb" decodes to "a/b", which is_plain_file_name refuses.
    if (piece[i] == '%' && i + 2 < piece.size()) {
      const int hi = hex_value(piece[i + 1]);
      const int lo = hex_value(piece[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += piece[i];
  }
  return to_valid_utf8(bytes);
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string debug_text(std::string_view s) { return cloud::debug_quote(s, false); }
std::string debug_path(const std::filesystem::path& p) { return cloud::debug_quote(p.native(), true); }

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

std::string debug_path_list(const std::vector<std::filesystem::path>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_path(items[i]);
  }
  return out + "]";
}

}  // namespace pellam::transfer
