/*
 * Translates the project's texts and numbers into the names the exocad record uses. The constant
 * tables hold the pairs, and the lookup functions search hash maps built from them, giving nothing
 * for an unknown key so that the caller can word the error. The remaining functions work on tooth
 * indexes, where 0 to 15 is the upper jaw and 16 to 31 the lower, or choose a name from a few
 * project settings. dental_project.cpp combines these results for each tooth.
 */
#include "exocad/names.hpp"

#include <array>
#include <unordered_map>

namespace pellam::exocad {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// One row feeds both the reconstruction and the preparation map, so an indication is either known
// to both or to neither.
struct IndicationRow {
  std::string_view indication, reconstruction, preparation;
};
// Indications must be unique, because emplace keeps the first row and silently drops a later one.
// "ClampTooth" is the one row whose reconstruction differs from its indication: it becomes
// "HealthyTooth" and is then treated as a plain tooth.
constexpr IndicationRow kIndications[] = {
    {"AnatomicCrown", "AnatomicCrown", "Crown"},
    {"Coping", "Coping", "Crown"},
    {"OverpressCrown", "OverpressCrown", "Crown"},
    {"ProvisionalCrown", "ProvisionalCrown", "Healthy"},
    {"OffsetCoping", "OffsetCoping", "Crown"},
    {"AnatomicPontic", "AnatomicPontic", "Crown"},
    {"ReducedPontic", "ReducedPontic", "Crown"},
    {"OverpressPontic", "OverpressPontic", "Pontic"},
    {"ProvisionalPontic", "ProvisionalPontic", "Pontic"},
    {"MockupTooth", "MockupTooth", "Pontic"},
    {"AnatomicInlay", "AnatomicInlay", "Crown"},
    {"OffsetInlay", "OffsetInlay", "Crown"},
    {"Veneer", "Veneer", "Inlay"},
    {"AnatomicWaxup", "AnatomicWaxup", "Crown"},
    {"ReducedWaxup", "ReducedWaxup", "Crown"},
    {"WaxupPontic", "WaxupPontic", "Pontic"},
    {"ProstheticTooth", "ProstheticTooth", "Pontic"},
    {"PartialFramework", "PartialFramework", "Crown"},
    {"BiteSplint", "BiteSplint", "Healthy"},
    {"PrimaryTelescope", "PrimaryTelescope", "Crown"},
    {"SecondaryTelescope", "SecondaryTelescope", "Crown"},
    {"Attachment", "Attachment", "Pontic"},
    {"BarPillar", "BarPillar", "Crown"},
    {"BarSegment", "BarSegment", "Pontic"},
    {"OffsetSubstructure", "OffsetSubstructure", "Crown"},
    {"Antagonist", "Antagonist", "Antagonist"},
    {"HealthyTooth", "HealthyTooth", "Healthy"},
    {"MissingTooth", "MissingTooth", "Missing"},
    {"ClampTooth", "HealthyTooth", "Healthy"},
};

// The left text is the key and must match exactly, including case and spaces. "Healthy", "CoCr SLM
// fine" and "CoCr SLM raw" have to stay as keys, since slm_material_name returns them and
// build_tooth looks them up here.
constexpr std::pair<std::string_view, std::string_view> kMaterials[] = {
    {"Norvik Zirkon", "ZI"},
    {"Lithium Disilicate", "LS2"},
    {"Norvik Zirkon Multilayer", "NVZIRSTML"},
    {"Norvik Zirkon HT", "Zirkon HT"},
    {"Ivoclar Prime ML", "Ivoclar Prime ML"},
    {"Vita Enamic", "Vita Enamic"},
    {"Ambarino High-Class", "Ambarino High-Class"},
    {"Norvik Cobalt Chrom", "NP"},
    {"Norvik Titan", "TI"},
    {"CoCr SLM fine", "CoCr SLM fine"},
    {"CoCr SLM raw", "CoCr SLM raw"},
    {"PEEK", "PEEK"},
    {"Norvik PMMA Clear", "PMMA"},
    {"Norvik PMMA Mono", "NVPMMATELIO"},
    {"Norvik PMMA Multilayer", "Norvik PMMA Multilayer"},
    {"PMMA Color", "PMMA Color"},
    {"WAX", "WAX"},
    {"Polycarbonat", "Polycarbonat"},
    {"Print Base", "PINK_AD"},
    {"Print Base & Teeth", "PINK_AD_TEETH_AD"},
    {"Mill Base", "PINKPMMA"},
    {"Mill Base, Trim Teeth", "PINKPMMA_TEETH_TRIM"},
    {"Mill Base & Teeth", "PINKPMMA_TEETH_MILL"},
    {"Healthy", "Healthy"},
    {"None", "None"},
};

// The position is the articulator number, so the order matters. A new entry also needs the upper
// bound in articulator_name raised from 17.
constexpr std::string_view kArticulators[] = {
    "MushBite",           "RegisteredJaws",       "ArticulatorPforzheim", "ArticulatorBrazil",
    "ArticulatorLouisville", "ArticulatorBiberach", "ArticulatorBiberach2", "ArticulatorMunich",
    "ArticulatorSendling", "ArticulatorGauting",   "ArticulatorColton",    "ArticulatorColton2",
    "ArticulatorGamma",    "ArticulatorHayabusa",  "ArticulatorSchaan",    "ArticulatorRiverside",
    "ArticulatorCluses",   "ArticulatorPlanegg",
};

// Built once on first use (a function-local static is initialised under a
// one-time guard), read without locks afterwards.
const Table& reconstruction_table() {
  static const Table t = [] {
    Table m;
    for (const auto& r : kIndications) m.emplace(r.indication, r.reconstruction);
    return m;
  }();
  return t;
}
const Table& preparation_table() {
  static const Table t = [] {
    Table m;
    for (const auto& r : kIndications) m.emplace(r.indication, r.preparation);
    return m;
  }();
  return t;
}
const Table& material_table() {
  static const Table t = [] {
    Table m;
    for (const auto& [k, v] : kMaterials) m.emplace(k, v);
    return m;
  }();
  return t;
}

// The view returned points at a string literal from the tables, not at the key, so it stays valid
// after the key is gone.
std::optional<std::string_view> lookup(const Table& t, std::string_view key) {
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Indexes run around each jaw from one end to the other. In the first half of a jaw the numbers
// fall towards the midline, then they rise: 0 to 7 give 18 to 11, 8 to 15 give 21 to 28, 16 to 23
// give 38 to 31 and 24 to 31 give 41 to 48. An index of 32 or more gives 0, which is no tooth
// number.
std::uint32_t fdi_number(std::uint32_t i) {
  if (i < 8) return 18 - i;
  if (i < 16) return 21 + (i - 8);
  if (i < 24) return 38 - (i - 16);
  if (i < 32) return 41 + (i - 24);
  return 0;
}

// A bridge number names a gap between two neighbouring teeth, 15 gaps per jaw, and the result
// holds the teeth whose midline side faces that gap. Upper gap b lies between indexes b and b + 1:
// gap 3 marks tooth 3, gap 10 marks tooth 11.
std::set<std::uint32_t> mesial_connector_teeth(const std::vector<std::uint32_t>& bridges) {
  std::set<std::uint32_t> out;
  for (const std::uint32_t b : bridges) {
    if (b <= 6) {
      out.insert(b);
    } else if (b == 7) {
      // The gap across the midline is on the midline side of both front teeth, 11 and 21, so both
      // are marked; 22 does the same for 31 and 41.
      out.insert({7, 8});
    } else if (b <= 21) {
      // Covers two cases with one formula. Up to 14 it is the far tooth of an upper gap; from 15
      // the lower jaw begins, where gap b lies between b + 1 and b + 2, and the nearer tooth is
      // wanted: 15 marks 16.
      out.insert(b + 1);
    } else if (b == 22) {
      out.insert({23, 24});
    } else if (b <= 29) {
      // Past the lower midline the far tooth is wanted, so 29 marks 31, the last index. Numbers
      // above 29 are ignored.
      out.insert(b + 2);
    }
  }
  return out;
}

std::optional<std::string_view> reconstruction_type_name(std::string_view indication) {
  return lookup(reconstruction_table(), indication);
}
std::optional<std::string_view> preparation_type_name(std::string_view indication) {
  return lookup(preparation_table(), indication);
}
std::optional<std::string_view> exocad_material_name(std::string_view material) {
  return lookup(material_table(), material);
}

// The finish counts only for design type 1. Other combinations give nothing, which build_tooth
// reports as an empty material name.
std::optional<std::string_view> slm_material_name(std::string_view reconstruction_type, std::int32_t design_type,
                                                  std::int32_t finish) {
  if (reconstruction_type == "HealthyTooth" || reconstruction_type == "Antagonist") return "Healthy";
  if (design_type == 0) return "CoCr SLM fine";
  if (design_type == 1) {
    if (finish == 0) return "CoCr SLM fine";
    if (finish == 1) return "CoCr SLM raw";
  }
  return std::nullopt;
}

// A missing value counts as 0, and a number outside 0 to 17 also falls back to the first entry,
// "MushBite".
std::string_view articulator_name(std::optional<std::int32_t> value) {
  const std::int32_t v = value.value_or(0);
  if (v < 0 || v > 17) return kArticulators[0];
  return kArticulators[v];
}

// A prosthetic project names its articulator itself. For an SLM framework the teeth decide:
// indexes in both jaws give "RegisteredJaws", in one jaw or none "MushBite".
std::string_view antagonist_type(const model::ProjectType& type, const std::vector<model::Teeth>& teeth) {
  if (const auto* p = std::get_if<model::Prosthetic>(&type)) return articulator_name(p->articulator);
  if (!std::holds_alternative<model::SlmFramework>(type)) return "MushBite";
  bool upper = false, lower = false;
  for (const auto& g : teeth)
    for (const std::uint32_t i : g.idxs) (i < 16 ? upper : lower) = true;
  return upper && lower ? "RegisteredJaws" : "MushBite";
}

// Both texts must match: the implant basis picks the family and the scan choice picks the manual
// or the scanned form. With any other scan text, even a known basis ends at "None" without an
// abutment scan.
AbutmentType abutment_type_name(std::string_view implant_based, std::string_view additional_scans) {
  const bool body = additional_scans == "ScanBodyInMainScan" || additional_scans == "ScanBodyScan";
  const bool none = additional_scans == "NoScanBody";
  if (implant_based == "ScrewRetained") {
    if (none) return {"WithoutAbutmentManual", true};
    if (body) return {"WithoutAbutment", true};
  } else if (implant_based == "CustomAbutment") {
    if (none) return {"CustomAbutmentManual", true};
    if (body) return {"CustomAbutment", true};
  }
  return {"None", false};
}

// The error holds just the "Unknown ..." part; build_tooth puts it in brackets and adds the tooth
// number.
std::expected<std::string_view, std::string> abutment_material_name(std::string_view m) {
  if (m == "NorvikZirkonNichtVerklebt") return "Norvik Zirkon/ nicht verklebt";
  if (m == "NorvikZirkonVerklebt" || m == "NorvikCocrVerklebt" || m == "NorvikCocrNichtVerklebt" || m == "Titan")
    return "Norvik Zirkon/verklebt";
  return std::unexpected("Unknown " + std::string(m));
}

}  // namespace pellam::exocad
