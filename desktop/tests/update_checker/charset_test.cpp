// Legacy charsets of the update feed, byte by byte against the Encoding
// Standard's tables where ICU's converters of the same name map otherwise.
#include <gtest/gtest.h>

#include <string>

#include "update_checker/charset.hpp"
#include "util/text.hpp"

namespace {

using pellam::update_checker::decode_body;

std::string utf8(char32_t cp) {
  std::string out;
  pellam::util::append_utf8(out, cp);
  return out;
}

std::string bytes_from(unsigned lo, unsigned hi) {
  std::string out;
  for (unsigned b = lo; b <= hi; ++b) out.push_back(static_cast<char>(b));
  return out;
}

constexpr char32_t kFffd = 0xFFFD;

// Each byte alone, at the start of a sequence, decodes to the code point the
// standard gives, whichever label names the encoding.
TEST(LegacyCharsets, SingleBytesDecodeByTheStandardsTable) {
  struct Case {
    const char* label;
    std::string bytes;
    char32_t cp;  // 0: the byte itself
  } cases[] = {
      {"shift_jis", "\x1A\x1C\x7F\x80", 0},
      {"windows-31j", "\x1A\x1C\x7F\x80", 0},
      {"ibm866", "\x1A\x1C\x7F", 0},
      {"866", "\x1A\x1C\x7F", 0},
      {"gbk", "\x80", U'\u20AC'},
      {"gb2312", "\x80", U'\u20AC'},
      {"gb18030", "\x80", U'\u20AC'},
      {"euc-jp", bytes_from(0x80, 0x8D) + bytes_from(0x90, 0xA0) + "\xFF", kFffd},
      {"euc-kr", "\x80\xFF", kFffd},
      {"windows-949", "\x80\xFF", kFffd},
      {"koi8-u", "\xAE", U'\u045E'},
      {"koi8-u", "\xBE", U'\u040E'},
      {"windows-874", bytes_from(0xDB, 0xDE) + bytes_from(0xFC, 0xFF), kFffd},
      {"windows-1253", "\xAA", kFffd},
      {"windows-1255", "\xCA", U'\u05BA'},
  };
  for (const auto& c : cases)
    for (char b : c.bytes) {
      const auto byte = static_cast<unsigned char>(b);
      EXPECT_EQ(decode_body(std::string(1, b), c.label), utf8(c.cp ? c.cp : byte))
          << c.label << " byte 0x" << std::hex << +byte;
    }
}

// The fixed bytes only where a sequence starts: as trail bytes they stay
// part of their character, and a lead cut off by one is refused alone, as is
// a lead whose ASCII trail byte makes no pair of the index.
TEST(LegacyCharsets, FixedBytesOnlyStartASequence) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"shift_jis", "\x81\x80", utf8(U'\u00F7')},
      {"shift_jis", "\x81\x1A" "a\x80", utf8(kFffd) + "\x1A" "a" + utf8(0x80)},
      {"shift_jis", "\x82\xA0\x1C", utf8(U'\u3042') + "\x1C"},
      {"shift_jis", "\x81\x40\x85\x40", utf8(U'\u3000') + utf8(kFffd) + "@"},
      {"ibm866", "\x80\x1A", utf8(U'\u0410') + "\x1A"},
      {"gbk", "\x81\x80\x80", utf8(U'\u4E90') + utf8(U'\u20AC')},
      {"gb18030", "\x81\x30\x81\x30\x80", utf8(U'\u0080') + utf8(U'\u20AC')},
      {"gb18030", "\x81\x30\x80", utf8(kFffd) + "0" + utf8(U'\u20AC')},
      {"gb18030", "\x80\x81\x30", utf8(U'\u20AC') + utf8(kFffd)},
      {"euc-jp", "\xA1\x80", utf8(kFffd)},
      {"euc-jp", "\x8F\xA1\x80" "a", utf8(kFffd) + "a"},
      {"euc-jp", "\x8E\x85", utf8(kFffd)},
      {"euc-jp", "\xA4\xA2\x85", utf8(U'\u3042') + utf8(kFffd)},
      {"euc-kr", "\xB0\xA1\x80", utf8(U'\uAC00') + utf8(kFffd)},
      {"euc-kr", "\x81\xFF" "a", utf8(kFffd) + "a"},
      {"euc-kr", "\x81\x41\xC7\x41", utf8(U'\uAC02') + utf8(kFffd) + "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.bytes, c.label), c.want) << c.label << " " << c.bytes;
}

}  // namespace
