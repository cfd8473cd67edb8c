// The .notify reader on any bytes: it accepts exactly the UTF-8 texts, and
// then every path it gives is one trimmed, non-empty line; the paths written
// back one a line (LF or CRLF, blank lines, a BOM) read back equal; a file
// holding the bytes reads the same as the bytes.
#include <string>

#include "project_fs/project_fs.hpp"
#include "project_fs/unicode.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

namespace pf = pellam::project_fs;

namespace {

std::string g_file;

std::string join(const std::vector<std::string>& lines, std::string_view eol) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = fuzz_scratch("fuzz_path_list", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto lines = pf::parse_path_list(text);

  fuzz_write_file(g_file, text);
  const auto from_file = pf::read_path_list(g_file);
  FUZZ_CHECK(from_file == lines);

  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  FUZZ_CHECK(lines.has_value() == pellam::util::is_valid_utf8(body));
  if (!lines) {
    FUZZ_CHECK(lines.error() == "Error reading file stream did not contain valid UTF-8");
    return 0;
  }
  for (const auto& l : *lines) {
    FUZZ_CHECK(!l.empty());
    FUZZ_CHECK(l.find('\n') == std::string::npos);
    FUZZ_CHECK(pf::detail::trim_white_space(l) == l);
  }
  // A first path that itself starts with U+FEFF needs the mark written first.
  const bool bom_path = !lines->empty() && lines->front().starts_with("\xEF\xBB\xBF");
  for (std::string_view eol : {"\n", "\r\n", "\n \t\r\n"}) {
    if (!bom_path) FUZZ_CHECK(pf::parse_path_list(join(*lines, eol)) == lines);
    FUZZ_CHECK(pf::parse_path_list("\xEF\xBB\xBF" + join(*lines, eol)) == lines);
  }
  return 0;
}
