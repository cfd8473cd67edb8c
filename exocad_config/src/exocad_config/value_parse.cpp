/*
 * Converts complete value texts into a bool, a float or a 32-bit integer, or returns a ReadError
 * whose message quotes the rejected text. The numeric parsers take off the sign themselves, check
 * the remaining characters against their grammar and only then accept a value, so a valid prefix
 * such as the 12 in "12x" is never enough. Nothing is trimmed, which means surrounding white space
 * is an error. The parsers keep no state and do not depend on the locale.
 */
#include "exocad_config/value_parse.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace pellam::exocad_config {

namespace {

ReadError number_error(std::string_view kind, std::string_view text, std::string_view reason) {
  return {ErrorKind::Number,
          "cannot parse " + std::string(kind) + " from \"" + std::string(text) + "\": " + std::string(reason)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lowers only `a`, and only ASCII letters, so `b` has to be passed in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<bool, ReadError> parse_bool(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::unexpected(ReadError{ErrorKind::InvalidValue, "custom: invalid value: string \"" + std::string(text) +
                                                                "\", expected a boolean"});
}

std::expected<float, ReadError> parse_f32(std::string_view text) {
  if (text.empty()) return std::unexpected(ReadError{ErrorKind::Number, "cannot parse float from empty string"});
  std::string_view body = text;
  bool negative = false;
  // from_chars does not take a leading "+", so the sign is removed here and applied at the end. A
  // second sign, as in "+-1", then fails the digit check.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    float inf = std::numeric_limits<float>::infinity();
    return negative ? -inf : inf;
  }
  if (iequals(body, "nan")) return negative ? -std::numeric_limits<float>::quiet_NaN()
                                            : std::numeric_limits<float>::quiet_NaN();
  // Check the grammar ourselves: from_chars also takes forms we must refuse.
  std::size_t i = 0, digits = 0;
  // For a nonzero number the value lies from 10^(exp10-1) up to 10^exp10: "123.4" gives 3 and
  // "0.001" gives -2. Leading zeros do not count, so "007" gives 1.
  long long exp10 = 0;  // rough decimal magnitude, to settle overflow/underflow
  bool seen_nonzero = false;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++exp10;
    ++i, ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (!seen_nonzero) {
        if (body[i] != '0') seen_nonzero = true;
        else --exp10;
      }
      ++i, ++digits;
    }
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." and a lone sign do not.
  if (digits == 0) return std::unexpected(number_error("float", text, "invalid float literal"));
  long long explicit_exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
    std::size_t estart = i;
    while (i < body.size() && is_digit(body[i])) {
      // Stops growing once it reaches 100000, so it never exceeds 999999 and a long run of
      // exponent digits cannot overflow it.
      if (explicit_exp < 100000) explicit_exp = explicit_exp * 10 + (body[i] - '0');
      ++i;
    }
    // An exponent mark needs at least one digit, which refuses "1e" and "1e+".
    if (i == estart) return std::unexpected(number_error("float", text, "invalid float literal"));
    if (eneg) explicit_exp = -explicit_exp;
  }
  if (i != body.size()) return std::unexpected(number_error("float", text, "invalid float literal"));

  float value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large rounds to infinity, too small to zero.
    bool big = seen_nonzero && exp10 + explicit_exp > 0;
    value = big ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::unexpected(number_error("float", text, "invalid float literal"));
  }
  // Negating last also keeps the sign of zero and of an overflow: "-0" is negative zero and
  // "-1e50" is negative infinity.
  return negative ? -value : value;
}

std::expected<std::int32_t, ReadError> parse_i32(std::string_view text) {
  if (text.empty()) return std::unexpected(ReadError{ErrorKind::Number, "cannot parse integer from empty string"});
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::unexpected(number_error("integer", text, "invalid digit found in string"));
  // All characters are checked before any arithmetic, so an overlong text with a stray letter is
  // reported as an invalid digit, not as too large.
  for (char c : body)
    if (!is_digit(c)) return std::unexpected(number_error("integer", text, "invalid digit found in string"));
  std::int64_t v = 0;
  for (char c : body) {
    v = v * 10 + (c - '0');
    // 2147483648 is the magnitude of the smallest int32, so it must survive until the sign is
    // known: "-2147483648" is accepted and "2147483648" is refused. Anything above it is out of
    // range with either sign, and stopping there keeps the 64-bit value from overflowing.
    if (v > 2147483648LL) break;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(number_error("integer", text, "number too large to fit in target type"));
  if (v < std::numeric_limits<std::int32_t>::min())
    return std::unexpected(number_error("integer", text, "number too small to fit in target type"));
  return static_cast<std::int32_t>(v);
}

std::expected<std::uint32_t, ReadError> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected(ReadError{ErrorKind::Number, "cannot parse integer from empty string"});
  std::string_view body = text;
  // A minus sign is not removed, so "-1" fails as an invalid digit, and so does "-0".
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::unexpected(number_error("integer", text, "invalid digit found in string"));
  for (char c : body)
    if (!is_digit(c)) return std::unexpected(number_error("integer", text, "invalid digit found in string"));
  std::uint64_t v = 0;
  for (char c : body) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit means the value before the next step is at most 4294967295, far
    // from wrapping 64 bits.
    if (v > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(number_error("integer", text, "number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace pellam::exocad_config
