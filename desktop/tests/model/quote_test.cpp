// The quoted forms of texts in messages: the UTF-8 aware form and the
// byte-wise forms of the store and cloud client messages.
#include <gtest/gtest.h>

#include <string>

#include "model/json_reader.hpp"

namespace {

using pellam::model::quote_text;
using pellam::model::QuoteStyle;

TEST(QuoteText, EachStyleOnTheCharactersWhereTheyDiffer) {
  const QuoteStyle unicode{};
  const QuoteStyle store{.unicode = false, .short_nul = false};
  const QuoteStyle cloud{.unicode = false, .short_nul = true};
  // Differs from the cloud style in the single quote alone: it's becomes it\'s.
  const QuoteStyle cloud_path{.unicode = false, .short_nul = true, .escape_single_quote = true};
  struct Case {
    // Held as std::string because some texts contain a NUL: "a\0b" built with length 3 keeps all
    // three bytes, where a plain C string would end after the first.
    std::string label, in;
    QuoteStyle style;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "a b", unicode, "\"a b\""},
      {"escapes", "q\"b\\t\tr\rn\n", unicode, R"("q\"b\\t\tr\rn\n")"},
      {"escapes, bytes", "q\"b\\t\tr\rn\n", store, R"("q\"b\\t\tr\rn\n")"},
      {"nul short", std::string("a\0b", 3), unicode, R"("a\0b")"},
      {"nul short, bytes", std::string("a\0b", 3), cloud, R"("a\0b")"},
      {"nul long", std::string("a\0b", 3), store, R"("a\u{0}b")"},
      {"controls", "\x01\x1f\x7f", unicode, R"("\u{1}\u{1f}\u{7f}")"},
      {"controls, bytes", "\x01\x1f\x7f", store, R"("\u{1}\u{1f}\u{7f}")"},
      {"single quote kept", "it's", cloud, "\"it's\""},
      {"single quote escaped", "it's", cloud_path, R"("it\'s")"},
      {"printable UTF-8 kept", "Zoë", unicode, "\"Zoë\""},
      {"printable UTF-8 kept, bytes", "Zoë", store, "\"Zoë\""},
      {"combining mark escaped", "e\xCC\x81", unicode, R"("e\u{301}")"},
      {"combining mark kept, bytes", "e\xCC\x81", store, "\"e\xCC\x81\""},
      {"zero width space escaped", "a\xE2\x80\x8B", unicode, R"("a\u{200b}")"},
      {"bad byte replaced", "a\xFFz", unicode, "\"a\xEF\xBF\xBDz\""},
      {"real U+FFFD kept", "\xEF\xBF\xBD", unicode, "\"\xEF\xBF\xBD\""},
      {"bad byte kept, bytes", "a\xFFz", cloud, "\"a\xFFz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quote_text(c.in, c.style), c.want);
  }
}

}  // namespace
