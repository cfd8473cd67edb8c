// UTF-8 sequence checks and repair.
#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace {

using namespace pellam::util;

TEST(Utf8, SequenceLengthAndDecodingOfWellFormedAndMalformedBytes) {
  struct Case {
    std::string label, in;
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
    EXPECT_EQ(i, c.len == 0 ? 1 : c.len);
  }
}

TEST(Utf8, ToValidReplacesEachMalformedByteAndKeepsTheRest) {
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8(""), "");
}

TEST(Utf8, ValidPrefixStopsAtTheFirstMalformedSequence) {
  EXPECT_EQ(valid_utf8_prefix("caf\xC3\xA9"), 5u);
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82" "c"), 2u);
  EXPECT_FALSE(is_valid_utf8("ab\xE2\x82" "c"));
  EXPECT_EQ(valid_utf8_prefix("\xED\xA0\x80"), 0u);
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
