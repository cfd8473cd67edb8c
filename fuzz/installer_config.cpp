// The installer's package list reader on any document: the packages read,
// written back as a plain list, read back equal; a document cut anywhere
// gives either an error or the packages closed before the cut, in order;
// the version order is antisymmetric and every version equals itself.
#include <string>

#include "fuzz_support.hpp"
#include "update_checker/installer_config.hpp"

namespace uc = pellam::update_checker;

namespace {

// White space and the markup characters as references; other bytes as they are.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': case '>': case '&': case ' ': case '\t': case '\r': case '\n':
        out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string write_back(const std::vector<uc::PackageInfo>& list) {
  std::string out = "<?xml version=\"1.0\"?>\n<Packages>\n";
  for (const auto& p : list)
    out += " <Package>\n  <Name>" + escaped(p.name) + "</Name>\n  <Version>" + escaped(p.version.text) +
           "</Version>\n </Package>\n";
  return out + "</Packages>\n";
}

bool is_prefix(const std::vector<uc::PackageInfo>& a, const std::vector<uc::PackageInfo>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc = fuzz_text(data, size);
  const auto list = uc::parse_packages_text(doc, "Package");
  FUZZ_CHECK(list == uc::parse_packages_text(doc, "Package"));
  if (!list) {
    FUZZ_CHECK(!list.error().text.empty());
    return 0;
  }
  const auto again = uc::parse_packages_text(write_back(*list), "Package");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *list);

  for (std::size_t k = 1; k <= 4; ++k) {
    const std::size_t cut = (size * k) / 5 + (size ? data[0] % 7 : 0);
    if (cut > size) break;
    const auto part = uc::parse_packages_text(doc.substr(0, cut), "Package");
    FUZZ_CHECK(!part || is_prefix(*part, *list));
  }

  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& a = (*list)[i].version;
    FUZZ_CHECK(uc::parse_version(a.text) == a);
    FUZZ_CHECK(uc::compare_versions(a, a) == 0);
    const auto& b = (*list)[(i + 1) % list->size()].version;
    FUZZ_CHECK(uc::compare_versions(a, b) == (0 <=> uc::compare_versions(b, a)));
    FUZZ_CHECK(uc::compare_version_part(a.parts[0], b.parts[0]) == (0 <=> uc::compare_version_part(b.parts[0], a.parts[0])));
  }
  return 0;
}
