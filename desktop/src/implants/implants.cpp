/*
 * Finds the first .constructionInfo file of a project folder, parses its XML into a small record
 * tree and returns one tooth of it as JSON text. read_construction_info does the waiting, listing
 * and reading under an OffCpu mark, and hands over path and text; tooth_from_document then works
 * on the text alone, using the path just for its error message. Failures travel upwards as strings
 * in std::expected. tooth_implants_info takes a ready folder, while the registered command body
 * first works the folder out from the settings.
 */
#include "implants/implants.hpp"

#include <cerrno>
#include <filesystem>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/json_text.hpp"
#include "exocad_config/record_reader.hpp"
#include "exocad_config/xml_reader.hpp"
#include "platform/regular_file.hpp"
#include "runtime/cpu_places.hpp"
#include "util/text.hpp"

namespace pellam::implants {
namespace {

// The construction-information file's tooth (not the dental-project one).
struct Tooth {
  std::uint32_t number = 0;
  std::string reconstructionType;
  std::optional<std::string> implantType;
  std::optional<std::string> implantLibraryEntryDisplayInformation;
  std::optional<std::string> suggestedStrategy;
  std::optional<std::string> toothColor;

  static constexpr std::string_view kName = "Tooth";
  // Ties the names used in the document to the members. A new member needs an entry here and a
  // line in tooth_from_document before it can show up in the reply.
  static constexpr auto fields() {
    return std::tuple{
        pellam::exocad_config::Field{"Number", &Tooth::number},
        pellam::exocad_config::Field{"ReconstructionType", &Tooth::reconstructionType},
        pellam::exocad_config::Field{"ImplantType", &Tooth::implantType},
        pellam::exocad_config::Field{"ImplantLibraryEntryDisplayInformation", &Tooth::implantLibraryEntryDisplayInformation},
        pellam::exocad_config::Field{"SuggestedStrategy", &Tooth::suggestedStrategy},
        pellam::exocad_config::Field{"ToothColor", &Tooth::toothColor},
    };
  }
};

struct Teeth {
  // A missing list and an empty one end the same way in tooth_from_document: no tooth found.
  std::optional<std::vector<Tooth>> tooth;
  static constexpr std::string_view kName = "Teeth";
  static constexpr auto fields() { return std::tuple{pellam::exocad_config::Field{"Tooth", &Teeth::tooth}}; }
};

struct ConstructionInfo {
  Teeth teeth;
  static constexpr std::string_view kName = "ConstructionInfo";
  static constexpr auto fields() { return std::tuple{pellam::exocad_config::Field{"Teeth", &ConstructionInfo::teeth}}; }
};

// The whole file as UTF-8 text, or the "{error}" part of "Failed to read".
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto file = platform::RegularFile::open(path);
  if (!file) {
    // A folder named like the file has always read as not a regular file.
    if (file.error().os_error == EISDIR) return std::unexpected(std::string(platform::kNotRegularFile));
    return std::unexpected(file.error().text());
  }
  // The size is tested before the content is read, so an oversized file is never loaded. Exactly
  // 16 MiB (16777216 bytes) still passes.
  if (file->size() > kMaxFileBytes) return std::unexpected(std::string("file larger than 16 MiB"));
  auto text = file->read_rest();
  if (!text) return std::unexpected(text.error().text());
  // Strings from this text go into a JSON reply, which has to be UTF-8, so other encodings stop
  // here.
  if (!util::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// The part after the last dot; a name whose only dot leads has none.
bool has_construction_info_extension(const std::string& name) {
  // "case.v2.constructionInfo" has its last dot at 7 and matches; ".constructionInfo" has it at 0
  // and does not. The comparison is case-sensitive, so "a.constructioninfo" is passed over.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "constructionInfo";
}

// An empty optional becomes null, so the reply has the same keys for every tooth.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<std::string, std::string> tooth_from_document(std::string_view document, std::uint32_t fdi_code,
                                                            const std::string& path) {
  // The span only views the document's bytes, so the document must stay alive while the reader is
  // in use.
  pellam::exocad_config::XmlPullReader rd(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(document.data()), document.size()));
  auto doc = pellam::exocad_config::read_record<ConstructionInfo>(rd);
  std::expected<void, pellam::exocad_config::ReadError> rest;
  // rest starts out as success and is replaced only when the record was read. An error behind the
  // record therefore fails the whole call, even if the wanted tooth is already in doc.
  if (doc) rest = rd.read_to_end();
  if (!doc || !rest)
    return std::unexpected(fmt::format("Failed to parse {}: {}", path, (doc ? rest.error() : doc.error()).message));
  if (doc->teeth.tooth) {
    for (const Tooth& t : *doc->teeth.tooth) {
      // If a number occurs twice, the first tooth in document order is the one returned.
      if (t.number != fdi_code) continue;
      // ordered_json keeps the order of insertion, so the order of these lines is the key order of
      // the reply.
      nlohmann::ordered_json j;
      j["number"] = t.number;
      j["reconstructionType"] = t.reconstructionType;
      j["implantType"] = optional_text(t.implantType);
      j["implantLibraryEntryDisplayInformation"] = optional_text(t.implantLibraryEntryDisplayInformation);
      j["suggestedStrategy"] = optional_text(t.suggestedStrategy);
      j["toothColor"] = optional_text(t.toothColor);
      return command::dump_compact(j);
    }
  }
  return std::unexpected(fmt::format("No tooth found for FDI code {}", fdi_code));
}

namespace {

// The first .constructionInfo file's path and text, or the reply's error.
std::expected<std::pair<std::string, std::string>, std::string> read_construction_info(const std::string& folder) {
  namespace fs = std::filesystem;
  // A projects folder on a share may not answer for as long as its server
  // sleeps; the parse that follows is the only CPU work.
  runtime::OffCpu off;
  // With an error_code, a folder that cannot be opened gives a reply text instead of an exception.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("Cannot read project directory {}: {}", folder, ec.message()));
  std::optional<std::string> found;
  // readdir order; nothing is sorted.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_construction_info_extension(it->path().filename().string())) {
      // Only the name was tested: a folder called x.constructionInfo ends the search too, and then
      // fails in read_text_file.
      found = it->path().string();
      break;
    }
  }
  if (!found) return std::unexpected(fmt::format("No .constructionInfo file found in {}", folder));
  auto text = read_text_file(*found);
  if (!text) return std::unexpected(fmt::format("Failed to read {}: {}", *found, text.error()));
  return std::pair{std::move(*found), std::move(*text)};
}

}  // namespace

std::expected<std::string, std::string> tooth_implants_info(const std::string& folder, std::uint32_t fdi_code) {
  auto file = read_construction_info(folder);
  if (!file) return std::unexpected(std::move(file.error()));
  // The OffCpu mark ended when the read returned, so the parse runs outside it.
  return tooth_from_document(file->second, fdi_code, file->first);
}

void register_implants_commands(command::CommandBodies& bodies, FolderPathFn folder_path) {
  if (!folder_path) return;
  bodies.get_tooth_implants_info = [folder_path = std::move(folder_path)](
                                       AppHandlePtr, std::uint32_t fdi_code, model::Project project,
                                       std::optional<std::string> user_company_id)
      -> command::BodyResult<command::JsonText> {
    // Declared ahead of the block so that the result outlives the OffCpu mark and the parse below
    // runs without it.
    std::expected<std::pair<std::string, std::string>, std::string> file;
    {
      runtime::OffCpu off;  // the settings file is read from disk too
      const auto settings = settings::get_settings_or_default();
      // read_construction_info sets its own mark inside this one, so the two nest here.
      file = read_construction_info(folder_path(settings, project, user_company_id));
    }
    if (!file) return std::unexpected(std::move(file.error()));
    auto reply = tooth_from_document(file->second, fdi_code, file->first);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return command::JsonText{std::move(*reply)};
  };
}

}  // namespace pellam::implants
