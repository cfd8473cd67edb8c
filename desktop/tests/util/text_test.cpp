// UTF-8 sequence checks and repair.
#include <gtest/gtest.h>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <string>

#include "support/utf8_cases.hpp"
#include "util/text.hpp"

namespace {

using namespace pellam::util;

TEST(Utf8, SequenceLengthAndDecodingOfWellFormedAndMalformedBytes) {
  struct Case {
    std::string label, in;
    // A length of 0 marks a malformed sequence, and those rows pair it with U+FFFD as the decoded
    // value.
    std::size_t len;  // at offset 0
    char32_t cp;
  };
  const Case cases[] = {
      {"ascii", "a", 1, U'a'},
      {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
      {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"lone continuation", "\x80", 0, 0xFFFD},
      {"truncated", "\xE2\x82", 0, 0xFFFD},
      {"bad continuation", "\xC3" "a", 0, 0xFFFD},
      {"overlong", "\xC0\xAF", 0, 0xFFFD},
      {"overlong three", "\xE0\x80\xAF", 0, 0xFFFD},
      {"surrogate", "\xED\xA0\x80", 0, 0xFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0xFFFD},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0xFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8_sequence_length(c.in, 0), c.len);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(c.in, i), c.cp);
    // Malformed input has length 0 but must still move the offset by one byte, or a loop over the
    // text would never end. The truncated "\xE2\x82" leaves i at 1, not 0 or 2.
    EXPECT_EQ(i, c.len == 0 ? 1 : c.len);
  }
}

// ICU's UTF-8 conversion with U+FFFD as substitute: one per maximal
// malformed subsequence.
std::string icu_to_valid_utf8(std::string_view in) {
  UErrorCode st = U_ZERO_ERROR;
  // UTF-16 needs at most one unit per input byte: "a" takes one for one, a four-byte sequence two
  // for four. The extra unit leaves room for the terminator.
  std::u16string units(in.size() + 1, u'\0');
  int32_t n = 0;
  u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &n, in.data(),
                       static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &st);
  EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st);
  // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair needs only four for its
  // two units.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t m = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &m, units.data(), n, &st);
  EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st);
  out.resize(static_cast<std::size_t>(m));
  return out;
}

TEST(Utf8, ToValidGivesOneReplacementPerMalformedSequenceAsIcuDoes) {
  for (const auto& c : pellam::test_support::kUtf8EdgeCases)
    EXPECT_EQ(to_valid_utf8(c.bytes), icu_to_valid_utf8(c.bytes)) << c.label;
  EXPECT_EQ(to_valid_utf8("OS-Version=\xE8\xA8"), "OS-Version=\xEF\xBF\xBD");
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(to_valid_utf8(""), "");
}

TEST(Utf8, ValidPrefixStopsAtTheFirstMalformedSequence) {
  EXPECT_EQ(valid_utf8_prefix("caf\xC3\xA9"), 5u);
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  // The cut-off sequence ends the prefix at 2, although the "c" after it is valid by itself.
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82" "c"), 2u);
  EXPECT_FALSE(is_valid_utf8("ab\xE2\x82" "c"));
  EXPECT_EQ(valid_utf8_prefix("\xED\xA0\x80"), 0u);
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
