// The update feed's body on any bytes (the first line is the Content-Type
// value, the rest the body): a charset parameter written back quoted reads
// back equal; decoding always gives UTF-8, leaves UTF-8 as it is, and turns
// each byte of a single-byte encoding into one character, so a body decodes
// the same whole and in two parts; the decoded feed reads the same from the
// file the checker writes as from memory.
#include <string>

#include "fuzz_support.hpp"
#include "update_checker/charset.hpp"
#include "update_checker/installer_config.hpp"
#include "util/text.hpp"

namespace uc = pellam::update_checker;

namespace {

std::string g_file;

bool single_byte(std::string_view encoding) {
  return encoding.starts_with("ISO-8859-") || encoding.starts_with("windows-") || encoding.starts_with("KOI8-") ||
         encoding == "IBM866" || encoding == "macintosh" || encoding == "x-mac-cyrillic" ||
         encoding == "x-user-defined";
}

bool starts_with_bom(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") || s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE");
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) pellam::util::next_code_point(s, i);
  return n;
}

std::string quote_param(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = fuzz_scratch("fuzz_update_feed", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_text(data, size);
  const auto nl = input.find('\n');
  const std::string_view content_type = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const auto charset = uc::charset_of(content_type);
  if (charset && charset->find_first_of("\r\n") == std::string::npos)
    FUZZ_CHECK(uc::charset_of("text/xml; charset=" + quote_param(*charset)) == charset);
  const auto label = charset ? std::optional<std::string_view>(*charset) : std::nullopt;

  const std::string text = uc::decode_body(body, label);
  FUZZ_CHECK(pellam::util::is_valid_utf8(text));
  FUZZ_CHECK(text == uc::decode_body(body, label));

  std::string_view encoding = "UTF-8";
  if (label)
    if (auto e = uc::encoding_for_label(*label)) encoding = *e;
  if (!starts_with_bom(body)) {
    if (encoding == "UTF-8" && pellam::util::is_valid_utf8(body)) FUZZ_CHECK(text == body);
    if (single_byte(encoding)) {
      FUZZ_CHECK(code_points(text) == body.size());
      const std::size_t half = body.size() / 2;
      if (!starts_with_bom(body.substr(half)))
        FUZZ_CHECK(uc::decode_body(body.substr(0, half), label) + uc::decode_body(body.substr(half), label) == text);
    }
  }

  fuzz_write_file(g_file, text);
  FUZZ_CHECK(uc::parse_packages(g_file, "PackageUpdate") == uc::parse_packages_text(text, "PackageUpdate"));
  return 0;
}
