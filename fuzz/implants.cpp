// The .constructionInfo reader on any document (the first byte picks the
// FDI code): a found tooth's reply is a JSON object with its fields and the
// asked number; that tooth written back as a document of its own reads back
// to the same reply; failures carry their fixed openings; reading repeats.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "implants/implants.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kPath = "/p/a.constructionInfo";
std::string g_folder;

// Every character but letters and digits as a character reference, so the
// text survives any white-space handling of the reader.
std::string escaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      ++i;
      continue;
    }
    out += "&#" + std::to_string(static_cast<std::uint32_t>(pellam::util::next_code_point(s, i))) + ";";
  }
  return out;
}

std::string element(std::string_view name, const nlohmann::json& v) {
  if (v.is_null()) return "";
  return "<" + std::string(name) + ">" + escaped(v.get<std::string>()) + "</" + std::string(name) + ">";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = fuzz_scratch("fuzz_implants", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t fdi = data[0];
  const std::string_view doc = fuzz_text(data + 1, size - 1);
  const auto reply = pellam::implants::tooth_from_document(doc, fdi, std::string(kPath));
  FUZZ_CHECK(reply == pellam::implants::tooth_from_document(doc, fdi, std::string(kPath)));

  // The same bytes as the folder's file: read as the document when UTF-8.
  const std::string file = g_folder + "/a.constructionInfo";
  fuzz_write_file(file, doc);
  const auto from_file = pellam::implants::tooth_implants_info(g_folder, fdi);
  if (pellam::util::is_valid_utf8(doc)) {
    const auto want = pellam::implants::tooth_from_document(doc, fdi, file);
    FUZZ_CHECK(from_file == want);
  } else {
    FUZZ_CHECK(!from_file && from_file.error() == "Failed to read " + file + ": stream did not contain valid UTF-8");
  }
  if (!reply) {
    const std::string& e = reply.error();
    FUZZ_CHECK(e.starts_with("Failed to parse " + std::string(kPath) + ": ") ||
               e == "No tooth found for FDI code " + std::to_string(fdi));
    return 0;
  }
  FUZZ_CHECK(pellam::util::is_valid_utf8(*reply));
  const auto j = nlohmann::json::parse(*reply, nullptr, false);
  FUZZ_CHECK(j.is_object() && j.size() == 6);
  FUZZ_CHECK(j["number"] == fdi);
  FUZZ_CHECK(j["reconstructionType"].is_string());
  for (const char* k : {"implantType", "implantLibraryEntryDisplayInformation", "suggestedStrategy", "toothColor"})
    FUZZ_CHECK(j[k].is_null() || j[k].is_string());

  const std::string back = "<ConstructionInfo><Teeth><Tooth><Number>" + std::to_string(fdi) + "</Number>" +
                           element("ReconstructionType", j["reconstructionType"]) +
                           element("ImplantType", j["implantType"]) +
                           element("ImplantLibraryEntryDisplayInformation", j["implantLibraryEntryDisplayInformation"]) +
                           element("SuggestedStrategy", j["suggestedStrategy"]) +
                           element("ToothColor", j["toothColor"]) + "</Tooth></Teeth></ConstructionInfo>";
  const auto again = pellam::implants::tooth_from_document(back, fdi, std::string(kPath));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *reply);
  return 0;
}
