/*
 * Classifies and converts text by Unicode rules through ICU, taking and returning UTF-8. The case
 * functions go through ICU's UTF-16 string and back, while trimming walks the bytes one code point
 * at a time and relies on the white space test here.
 */
#include "project_fs/unicode.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.hpp"

namespace pellam::project_fs::detail {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

std::string to_lower(std::string_view utf8) {
  // Plain ASCII (nearly every extension) needs no ICU round trip.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(utf8);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(util::next_code_point(s, i))) break;
    begin = i;
  }
  // Scan forward and remember where the last non-space character ended.
  std::size_t last_end = begin;
  // White space inside the text stays, because last_end moves only past other characters: " a b "
  // has begin 1 and last_end 4, giving "a b". Text of white space alone leaves both at its size
  // and gives an empty string.
  for (std::size_t i = begin; i < s.size();) {
    const char32_t c = util::next_code_point(s, i);
    if (!is_white_space(c)) last_end = i;
  }
  end = last_end;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace pellam::project_fs::detail
