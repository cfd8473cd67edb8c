/*
 * Joins paths and formats timestamps as pure text work, touching neither the file system nor the
 * local time zone. The public join overloads all end in one private helper, and the formatter
 * answers bad input with a fixed epoch text instead of an error.
 */
#include "util/paths.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "util/text.hpp"

namespace pellam::util {
namespace {

// An empty name still gets the separator: "/data" and "" give "/data/", while an empty folder adds
// none.
std::filesystem::path join(const std::filesystem::path& folder, std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  std::string f = folder.native();
  std::string joined;
  // Tested after the backslashes are turned, so a name such as "\tmp\a" also replaces the folder,
  // giving "/tmp/a".
  if (!n.empty() && n.front() == '/') joined = n;
  else if (f.empty() || f.back() == '/') joined = f + n;
  else joined = f + "/" + n;
  return std::filesystem::path(to_valid_utf8(joined));
}

// Zero milliseconds formats to this same text, so callers cannot tell a failure from a real epoch.
constexpr const char* epoch_text = "1970-01-01T00:00:00.000+00:00";

}  // namespace

std::filesystem::path join_path_with_forward_slashes(const std::filesystem::path& folder,
                                                     std::string&& name) {
  return join(folder, name);
}
std::filesystem::path join_path_with_forward_slashes(const std::filesystem::path& folder,
                                                     const std::filesystem::path& name) {
  return join(folder, name.native());
}
std::filesystem::path join_path_with_forward_slashes(const std::filesystem::path& folder,
                                                     std::string_view name) {
  return join(folder, name);
}

std::string format_epoch_millis(std::string text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // With one sign already removed, this rejects a second one, as in "+-5", which from_chars would
  // otherwise accept as -5.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return epoch_text;
  // Parse with the sign so that -9223372036854775808 fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t millis = 0;
  // from_chars takes no leading "+", hence the rebuilt text; a number too large for 64 bits sets
  // ec.
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), millis);
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return epoch_text;

  using namespace std::chrono;
  const std::int64_t secs = millis / 1000;  // toward zero
  // Years 1 to 9999 only; outside that the four-digit form does not hold.
  constexpr std::int64_t min_secs = -62135596800;  // 0001-01-01T00:00:00
  constexpr std::int64_t max_secs = 253402300799;  // 9999-12-31T23:59:59
  if (secs < min_secs || secs > max_secs) return epoch_text;
  const sys_seconds instant{seconds{secs}};
  // floor keeps the time of day non-negative before 1970: -1500 ms gives -1 s, day -1 and 23:59:59
  // on 1969-12-31.
  const auto day = floor<days>(instant);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{instant - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

}  // namespace pellam::util
