/*
 * Builds the texts of JSON reading errors and checks how deeply a value nests. The builders that
 * take a JSON value pass it through describe_value, which quotes strings with quote_text and
 * prints floats with format_float, then hand the phrase to their _text counterpart. Errors are
 * returned, not thrown, so the caller decides what to do with them. The depth check stands apart
 * and produces no text.
 */
#include "model/json_reader.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "util/text.hpp"

namespace pellam::model {
namespace {

// Picks code points that would be invisible or ambiguous in a message. Combining marks count too:
// U+0301 printed raw would attach to the character before it, even the opening quote.
bool needs_unicode_escape(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string quote_text(std::string_view text, QuoteStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Without style.unicode each byte is its own unit, and bytes from 0x80 up are copied through
    // unchanged.
    char32_t cp = style.unicode ? util::next_code_point(text, i) : static_cast<unsigned char>(text[i++]);
    switch (cp) {
      case U'\0': out += style.short_nul ? "\\0" : "\\u{0}"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\'': out += style.escape_single_quote ? "\\'" : "'"; continue;
      default: break;
    }
    // A U+FFFD really present in the text takes three bytes, so any other consumed length means
    // the decoder substituted it.
    if (style.unicode && cp == 0xFFFD && i - start != 3) {
      // Not UTF-8: show the replacement character, keep the message valid.
      out += "\xEF\xBF\xBD";
    } else if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x80 || (style.unicode && needs_unicode_escape(cp))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

// Splits the scientific form into digits and exponent, then places the point by hand. Whole
// numbers keep ".0", so they still read as floats: zero gives "0.0".
std::string format_float(double value) {
  // Shortest round-trip digits, written out in plain decimal (no exponent).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // Returns before the sign is split off, so "-inf" stays whole.
  if (sci.find('e') == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int len = static_cast<int>(digits.size());
  // No digit falls after the point: 1500 is "1.5e+03", digits "15", exp 3, so two zeros are added
  // for "1500.0".
  if (exp >= len - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (len - 1)), '0');
    out += ".0";
  } else if (exp < 0) {
    // 0.0015 has digits "15" and exp -3: two zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The point falls inside the digits: 12.5 has "125" and exp 1, giving "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

// Scalars show their value, while arrays and objects give only their kind, which keeps large input
// out of the message. Each get_ptr matches the type just tested, so it is not null.
std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return *value.get_ptr<const json::boolean_t*>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", *value.get_ptr<const json::number_unsigned_t*>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", *value.get_ptr<const json::number_integer_t*>());
    case json::value_t::number_float:
      return "floating point `" + format_float(*value.get_ptr<const json::number_float_t*>()) + "`";
    case json::value_t::string:
      return "string " + quote_text(*value.get_ptr<const json::string_t*>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "unit";
}

JsonReadError invalid_type_text(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
JsonReadError invalid_type(const json& found, std::string_view expected) {
  return invalid_type_text(describe_value(found), expected);
}
JsonReadError invalid_value_text(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
JsonReadError invalid_value(const json& found, std::string_view expected) {
  return invalid_value_text(describe_value(found), expected);
}
JsonReadError invalid_length_struct(std::size_t n, std::string_view name, std::size_t m) {
  return {fmt::format("invalid length {}, expected struct {} with {} element{}", n, name, m,
                      m == 1 ? "" : "s")};
}
JsonReadError invalid_length_fewer(std::size_t n) {
  return {fmt::format("invalid length {}, expected fewer elements in array", n)};
}
JsonReadError missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key)};
}
JsonReadError duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}

// Scalars add no level, but an empty array or object does: [[1]] is deeper than 1 but not than 2.
// The explicit stack keeps deep input from exhausting the call stack.
bool json_deeper_than(const json& value, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    // Copied out, because pop_back and emplace_back would invalidate a reference.
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace pellam::model
