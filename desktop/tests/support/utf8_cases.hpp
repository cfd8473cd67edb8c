// Byte texts at the edges of UTF-8 (cut, overlong, surrogate, out of range,
// and the well-formed sequences beside them), for the tests that hold a
// replacement of malformed input against ICU's or the JSON value model's.
#pragma once

#include <string_view>

namespace pellam::test_support {

struct Utf8Case {
  const char* label;
  std::string_view bytes;
};

// Literals are split where a hex escape would run into the next letter.
inline constexpr Utf8Case kUtf8EdgeCases[] = {
    {"cut two-byte at the end", "a\xC3"},
    {"cut three-byte", "\xE8\xA8"},
    {"cut three-byte before ASCII", "\xE2\x82" "A"},
    {"cut four-byte", "\xF0\x9F\x98" "x"},
    {"cut sequence before a whole one", "\xE2\x82\xE2\x82\xAC"},
    {"lone continuation bytes", "\x80\xBF"},
    {"overlong two-byte", "\xC0\xAF"},
    {"overlong C1 lead", "\xC1\xBF"},
    {"overlong three-byte", "\xE0\x80\xAF"},
    {"overlong three-byte at the bound", "\xE0\x9F\xBF"},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
    {"surrogate", "\xED\xA0\x80"},
    {"last surrogate", "\xED\xBF\xBF"},
    {"above U+10FFFF", "\xF4\x90\x80\x80"},
    {"lead F5", "\xF5\x80\x80\x80"},
    {"five-byte form", "\xF8\x88\x80\x80\x80"},
    {"FE and FF", "\xFE\xFF"},
    {"cut sequences of each length in a row", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d"},
    {"U+D7FF before the surrogates", "\xED\x9F\xBF"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
    {"U+FFFD itself", "\xEF\xBF\xBD"},
};

}  // namespace pellam::test_support
