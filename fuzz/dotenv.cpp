// `.env` text: the pairs of an accepted file, written back as double-quoted
// lines, read back equal; the reader never takes a key it would refuse.
#include <string>

#include "env/dotenv.hpp"
#include "fuzz_support.hpp"

namespace {
std::string write_back(const pellam::env::EnvPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += k;
    out += "=\"";
    for (char c : v) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pairs = pellam::env::parse_dotenv(fuzz_text(data, size));
  if (!pairs) return 0;
  for (const auto& [k, v] : *pairs) {
    FUZZ_CHECK(!k.empty());
    FUZZ_CHECK(k.find_first_of(" \t=\n#") == std::string::npos);
  }
  auto again = pellam::env::parse_dotenv(write_back(*pairs));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *pairs);
  return 0;
}
