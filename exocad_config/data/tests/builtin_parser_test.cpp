// The embedded work-parameter document read through the program's own parser
// and resolution: every count of the document, and no reference that the
// resolution would have to skip.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "exocad_builtin_database.hpp"
#include "exocad_config/config.hpp"
#include "exocad_config/work_parameter_db.hpp"

namespace {

// One expected work type. The tests pair rows with the document by index, so the table must keep
// the document's order as well as its values.
struct WorkTypeRow {
  const char* name;
  bool e, a, c, g;
  size_t numeric, enumerative, textual, materials;
};

// ShortName, ExcludeInMultiDieMode, AutoConnector, ConnectorPossible,
// SeparateGingivaScanPossible, numeric / enumerative / textual references, material entries.
const WorkTypeRow kWorkTypes[] = {
    {"Coping", 1, 0, 1, 1, 21, 3, 4, 21},          {"BarPillar", 1, 0, 1, 1, 17, 0, 4, 9},
    {"AnatomicCrown", 1, 0, 1, 1, 20, 3, 4, 21},   {"OffsetCoping", 0, 0, 1, 1, 19, 0, 4, 21},
    {"OverpressCrown", 1, 0, 1, 1, 23, 2, 4, 22},  {"ReducedPontic", 1, 1, 1, 1, 10, 3, 3, 21},
    {"BarSegment", 1, 1, 1, 1, 5, 0, 3, 9},        {"AnatomicPontic", 1, 1, 1, 1, 8, 3, 3, 21},
    {"Attachment", 1, 0, 0, 0, 4, 0, 2, 18},       {"OverpressPontic", 1, 1, 1, 1, 12, 2, 3, 21},
    {"AnatomicInlay", 1, 0, 1, 0, 19, 0, 2, 21},   {"Veneer", 1, 0, 1, 0, 18, 0, 2, 15},
    {"OffsetInlay", 0, 0, 1, 0, 18, 0, 2, 21},     {"PrimaryTelescope", 1, 0, 1, 1, 24, 1, 4, 17},
    {"AnatomicWaxup", 0, 0, 1, 1, 19, 1, 5, 22},   {"ReducedWaxup", 0, 0, 1, 1, 20, 1, 5, 22},
    {"MissingTooth", 1, 0, 0, 0, 0, 0, 1, 1},      {"HealthyTooth", 1, 0, 0, 0, 0, 1, 1, 1},
    {"Antagonist", 1, 0, 0, 0, 0, 1, 1, 1},        {"BiteSplint", 1, 0, 0, 0, 11, 1, 1, 3},
    {"WaxupPontic", 1, 0, 1, 1, 8, 2, 4, 22},      {"ProvisionalCrown", 1, 0, 1, 1, 9, 0, 3, 6},
    {"ProvisionalPontic", 1, 1, 1, 1, 4, 0, 3, 5}, {"ProstheticTooth", 1, 1, 1, 0, 16, 7, 6, 6},
    {"PartialFramework", 1, 0, 1, 0, 21, 2, 6, 2}, {"OffsetSubstructure", 1, 0, 0, 0, 16, 0, 3, 8},
    {"MockupTooth", 1, 1, 1, 1, 10, 2, 2, 15},     {"SecondaryTelescope", 1, 0, 1, 1, 22, 2, 3, 14},
};

// Counts an absent list as zero, so an absent list and an empty one look the same to the callers.
// Where the difference matters, the tests check has_value() themselves.
template <class T>
size_t size_of(const std::optional<std::vector<T>>& v) {
  return v ? v->size() : 0;
}

const pellam::exocad_config::WorkParameterDB& parsed() {
  // The function-local static parses the large document once, on first use, and the tests that
  // call this share the result. The returned reference stays valid until the program exits.
  static const auto db = pellam::exocad_config::parse_work_parameter_db(exocad_builtin_database());
  if (!db) ADD_FAILURE() << db.error();
  return *db;
}

TEST(BuiltinDocument, EmbedsTheConfiguredFileByteForByte) {
  const auto bytes = exocad_builtin_database();
  std::ifstream in(EXOCAD_BUILTIN_DOCUMENT, std::ios::binary);
  // Stream-buffer iterators copy raw bytes and skip no whitespace; together with the binary open
  // mode this keeps the comparison exact.
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // The sizes must match before the comparison below, because the three-iterator std::equal takes
  // the length from the first range and would read past a shorter file.
  ASSERT_EQ(bytes.size(), file.size());
  // Plain char may be signed, so 0xEF from the file could compare as -17 against 239. The cast
  // brings both sides to the same range.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin(),
                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
  EXPECT_EQ(bytes.size(), 839271u);
  ASSERT_GE(bytes.size(), 3u);
  // EF BB BF is the UTF-8 byte order mark. The embedded copy keeps it, so the parser is handed a
  // document that begins with these three bytes.
  EXPECT_EQ(bytes[0], 0xEF);
  EXPECT_EQ(bytes[1], 0xBB);
  EXPECT_EQ(bytes[2], 0xBF);
}

TEST(BuiltinDocument, ParsesWithTheStatedDefinitionCounts) {
  // Parses again instead of using parsed(), so that a parse error ends this test here with its
  // message before any field is read.
  const auto db = pellam::exocad_config::parse_work_parameter_db(exocad_builtin_database());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->Name, "Norvik");
  EXPECT_EQ(db->Materials.MaterialList.Material.size(), 36u);
  EXPECT_EQ(db->Materials.MaterialImages.MaterialImage.size(), 23u);
  EXPECT_EQ(db->Materials.MaterialListLayout.Columns, 2);
  EXPECT_EQ(db->Materials.MaterialListLayout.RowHeight, 135);
  EXPECT_TRUE(db->Materials.MaterialListLayout.ShowMaterialName);
  EXPECT_EQ(db->WorkTypes.NumericParameters.NumericParameter.size(), 73u);
  EXPECT_EQ(db->WorkTypes.NumericParameters.NumericParameterEnumerative.size(), 14u);
  EXPECT_EQ(db->WorkTypes.TextualParameters.TextualParameter.size(), 12u);
  EXPECT_EQ(db->WorkTypes.WorkTypeList.WorkType.size(), 28u);
  // An assertion, not an expectation, since the next two lines index both entries.
  ASSERT_EQ(db->TreatmentParameterList.TreatmentParameter.size(), 2u);
  const auto& tooth = db->TreatmentParameterList.TreatmentParameter[0];
  const auto& antagonist = db->TreatmentParameterList.TreatmentParameter[1];
  EXPECT_EQ(tooth.ShortName, "ToothColor");
  EXPECT_EQ(antagonist.ShortName, "AntagonistType");
  // The field has to be absent, which is different from being present and false.
  EXPECT_FALSE(antagonist.DefaultValueOnBothJaws.has_value());
}

TEST(BuiltinDocument, WorkTypesMatchTheTable) {
  const auto& list = parsed().WorkTypes.WorkTypeList.WorkType;
  // Equal lengths let one index address both the parsed list and the table in the loop below.
  ASSERT_EQ(list.size(), std::size(kWorkTypes));
  size_t num = 0, en = 0, txt = 0, entries = 0, mnp = 0, mnpe = 0, mtp = 0, with_mnp = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& wt = list[i];
    const auto& row = kWorkTypes[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wt.ShortName, row.name);
    EXPECT_EQ(wt.ExcludeInMultiDieMode, row.e);
    EXPECT_EQ(wt.AutoConnector, row.a);
    EXPECT_EQ(wt.ConnectorPossible, row.c);
    EXPECT_EQ(wt.SeparateGingivaScanPossible, row.g);
    EXPECT_FALSE(wt.RequiresAdvancedModule);
    EXPECT_FALSE(wt.ImplantPossible);
    // MissingTooth is the one row with neither numeric nor enumerative references, and its whole
    // block is absent. HealthyTooth has no numeric references either, but its single enumerative
    // one keeps the block present.
    EXPECT_EQ(wt.WorkTypeNumericParameters.has_value(), std::string(row.name) != "MissingTooth");
    // Two levels can be absent: the block itself, and the list inside it. Both count as zero.
    const size_t n = wt.WorkTypeNumericParameters ? size_of(wt.WorkTypeNumericParameters->WorkTypeNumericParameter) : 0;
    const size_t e =
        wt.WorkTypeNumericParameters ? size_of(wt.WorkTypeNumericParameters->WorkTypeNumericParameterEnumerative) : 0;
    EXPECT_EQ(n, row.numeric);
    EXPECT_EQ(e, row.enumerative);
    EXPECT_EQ(wt.WorkTypeTextualParameters.WorkTypeTextualParameter.size(), row.textual);
    EXPECT_EQ(wt.MaterialList.Material.size(), row.materials);
    num += n;
    en += e;
    txt += wt.WorkTypeTextualParameters.WorkTypeTextualParameter.size();
    entries += wt.MaterialList.Material.size();
    for (const auto& m : wt.MaterialList.Material) {
      // Counts the entries that carry their own parameter block, and the overrides inside those
      // blocks. The table has no columns for these, so only the totals after the loop check them.
      if (m.MaterialNumericParameters) {
        ++with_mnp;
        mnp += size_of(m.MaterialNumericParameters->MaterialNumericParameter);
        mnpe += size_of(m.MaterialNumericParameters->MaterialNumericParameterEnumerative);
      }
      if (m.MaterialTextualParameters) mtp += m.MaterialTextualParameters->MaterialTextualParameter.size();
    }
  }
  // The first four totals are the column sums of kWorkTypes, so an edited row must be matched
  // here. For materials, 386 entries against 382 with a numeric block leaves four entries without
  // one.
  EXPECT_EQ(num, 374u);
  EXPECT_EQ(en, 37u);
  EXPECT_EQ(txt, 88u);
  EXPECT_EQ(entries, 386u);
  EXPECT_EQ(with_mnp, 382u);
  EXPECT_EQ(mnp, 2178u);
  EXPECT_EQ(mnpe, 16u);
  EXPECT_EQ(mtp, 931u);
}

// Loading never takes a skip path: every name that the resolution looks up exists.
TEST(BuiltinDocument, EveryReferenceResolves) {
  const auto& db = parsed();
  std::set<std::string> numeric, enumerative, textual, materials, pictures;
  // insert().second is false for a name already in the set, so filling the sets also proves that
  // names are unique within each kind. Lookup by name could keep only one of two definitions
  // sharing a name.
  for (const auto& p : db.WorkTypes.NumericParameters.NumericParameter) EXPECT_TRUE(numeric.insert(p.ShortName).second);
  for (const auto& p : db.WorkTypes.NumericParameters.NumericParameterEnumerative)
    EXPECT_TRUE(enumerative.insert(p.ShortName).second);
  for (const auto& p : db.WorkTypes.TextualParameters.TextualParameter) EXPECT_TRUE(textual.insert(p.ShortName).second);
  for (const auto& m : db.Materials.MaterialList.Material) EXPECT_TRUE(materials.insert(m.ShortName).second);
  for (const auto& i : db.Materials.MaterialImages.MaterialImage) EXPECT_TRUE(pictures.insert(i.Name).second);
  for (const auto& wt : db.WorkTypes.WorkTypeList.WorkType) {
    SCOPED_TRACE(wt.ShortName);
    // Rebuilt for each work type, because a material's overrides are checked against the
    // parameters of its own work type and not against the global definitions.
    std::set<std::string> own_numeric, own_enumerative;
    if (wt.WorkTypeNumericParameters) {
      // value_or returns a vector by value, which the range-for keeps alive for the whole loop. An
      // absent list becomes an empty one and the body does not run.
      for (const auto& r : wt.WorkTypeNumericParameters->WorkTypeNumericParameter.value_or(std::vector<pellam::exocad_config::MaterialNumericParameter>{})) {
        EXPECT_TRUE(numeric.count(r.ParamId)) << r.ParamId;
        own_numeric.insert(r.ParamId);
      }
      for (const auto& r : wt.WorkTypeNumericParameters->WorkTypeNumericParameterEnumerative.value_or(
               std::vector<pellam::exocad_config::MaterialNumericParameterEnumerative>{})) {
        EXPECT_TRUE(enumerative.count(r.ParamId)) << r.ParamId;
        own_enumerative.insert(r.ParamId);
      }
    }
    for (const auto& r : wt.WorkTypeTextualParameters.WorkTypeTextualParameter) EXPECT_TRUE(textual.count(r.ParamId));
    for (const auto& m : wt.MaterialList.Material) {
      EXPECT_TRUE(materials.count(m.Id)) << m.Id;
      if (!m.MaterialNumericParameters) continue;
      // A parameter that is defined globally but not referenced by this work type still fails
      // here: an override needs a reference in the same work type to act on.
      for (const auto& o : m.MaterialNumericParameters->MaterialNumericParameter.value_or(
               std::vector<pellam::exocad_config::MaterialNumericParameter>{}))
        EXPECT_TRUE(own_numeric.count(o.ParamId)) << m.Id << " " << o.ParamId;
      for (const auto& o : m.MaterialNumericParameters->MaterialNumericParameterEnumerative.value_or(
               std::vector<pellam::exocad_config::MaterialNumericParameterEnumerative>{}))
        EXPECT_TRUE(own_enumerative.count(o.ParamId)) << m.Id << " " << o.ParamId;
    }
  }
  for (const auto& m : db.Materials.MaterialList.Material)
    if (m.ImageName && *m.ImageName != "exoImage|pmma") {
      EXPECT_TRUE(pictures.count(*m.ImageName)) << *m.ImageName;
    }
}

TEST(BuiltinDocument, LoadsIntoExocadConfigWithNothingSkipped) {
  const auto config = pellam::exocad_config::load_exocad_config();
  ASSERT_TRUE(config) << config.error();
  // The pictures are held in a map keyed by name, so 23 entries also means that none of the 23 in
  // the document replaced another.
  EXPECT_EQ(config->material_images.size(), 23u);
  const auto& db = parsed();
  ASSERT_EQ(config->work_types.size(), 28u);
  // Pairs resolved work types, parsed work types and table rows by index. This holds only while
  // resolution keeps the document order and drops nothing; one skipped item would shift the rest.
  for (size_t i = 0; i < config->work_types.size(); ++i) {
    const auto& rw = config->work_types[i];
    const auto& wt = db.WorkTypes.WorkTypeList.WorkType[i];
    const auto& row = kWorkTypes[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rw.ShortName, row.name);
    EXPECT_EQ(rw.ExcludeInMultiDieMode, row.e);
    EXPECT_EQ(rw.AutoConnector, row.a);
    EXPECT_EQ(rw.ConnectorPossible, row.c);
    EXPECT_EQ(rw.SeparateGingivaScanPossible, row.g);
    EXPECT_EQ(rw.textual_parameters.size(), row.textual);
    // The inner loop uses k on the parsed entries too, so a wrong count has to stop the test here.
    ASSERT_EQ(rw.materials.size(), row.materials);
    for (size_t k = 0; k < rw.materials.size(); ++k) {
      const auto& rm = rw.materials[k];
      const auto& entry = wt.MaterialList.Material[k];
      SCOPED_TRACE(entry.Id);
      EXPECT_EQ(rm.material.ShortName, entry.Id);
      // An entry without its own block must leave both optionals empty, not holding empty vectors.
      // Code that reads them can tell "no parameters" from "a list of none".
      if (!entry.MaterialNumericParameters) {
        EXPECT_FALSE(rm.numeric_parameters.has_value());
        EXPECT_FALSE(rm.enumerative_parameters.has_value());
        continue;
      }
      // With a block, the material gets the work type's full set and not just the overridden ones.
      // A Coping material with a block must hold 21 numeric parameters, however few its entry
      // lists.
      EXPECT_EQ(size_of(rm.numeric_parameters), row.numeric);
      EXPECT_EQ(size_of(rm.enumerative_parameters), row.enumerative);
      // the material's own values are the ones that reach the resolved copies
      for (const auto& o : entry.MaterialNumericParameters->MaterialNumericParameter.value_or(
               std::vector<pellam::exocad_config::MaterialNumericParameter>{})) {
        for (const auto& p : *rm.numeric_parameters) {
          if (p.ShortName != o.ParamId) continue;
          // The override's Value must arrive as the resolved DefaultValue. Each field is compared
          // only if the entry sets it; nothing is asserted here about the fields it leaves out.
          if (o.Value) {
            EXPECT_EQ(p.DefaultValue, *o.Value) << o.ParamId;
          }
          if (o.MinValue) {
            EXPECT_EQ(p.MinValue, o.MinValue) << o.ParamId;
          }
          if (o.MaxValue) {
            EXPECT_EQ(p.MaxValue, o.MaxValue) << o.ParamId;
          }
        }
      }
    }
  }
  // pictures are whole PNG files in Base64
  for (const auto& [name, content] : config->material_images) {
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the whole picture.
    EXPECT_EQ(content.rfind("iVBORw0KGgo", 0), 0u) << name;
    // The bounds are in Base64 characters, four for every three bytes: 2104 characters hold at
    // most 1578 bytes and 12928 at most 9696. A picture outside this range needs the bounds
    // changed.
    EXPECT_GE(content.size(), 2104u);
    EXPECT_LE(content.size(), 12928u);
  }
}

// Names that the design flow looks up must be in the resolved configuration.
TEST(BuiltinDocument, HoldsTheNamesTheDesignFlowLooksUp) {
  const auto config = pellam::exocad_config::load_exocad_config();
  ASSERT_TRUE(config) << config.error();
  for (const auto& row : kWorkTypes) EXPECT_NE(pellam::exocad_config::find_work_type(*config, row.name), nullptr) << row.name;
  const char* identifiers[] = {"ZI", "LS2", "NVZIRSTML", "Zirkon HT", "Ivoclar Prime ML", "Vita Enamic",
                               "Ambarino High-Class", "NP", "TI", "CoCr SLM fine", "CoCr SLM raw", "PEEK", "PMMA",
                               "NVPMMATELIO", "Norvik PMMA Multilayer", "PMMA Color", "WAX", "Polycarbonat",
                               "PINK_AD", "PINK_AD_TEETH_AD", "PINKPMMA", "PINKPMMA_TEETH_TRIM",
                               "PINKPMMA_TEETH_MILL", "Healthy", "None"};
  // It is enough that one work type offers the material; the catalogue alone does not count, since
  // the search goes through the resolved work types.
  for (const char* id : identifiers) {
    bool found = false;
    for (const auto& wt : config->work_types) found = found || pellam::exocad_config::find_material(wt, id) != nullptr;
    EXPECT_TRUE(found) << id;
  }
  // the missing, healthy and antagonist teeth resolve their placeholder material
  EXPECT_NE(pellam::exocad_config::find_material(*pellam::exocad_config::find_work_type(*config, "MissingTooth"), "None"), nullptr);
  EXPECT_NE(pellam::exocad_config::find_material(*pellam::exocad_config::find_work_type(*config, "HealthyTooth"), "Healthy"), nullptr);
  EXPECT_NE(pellam::exocad_config::find_material(*pellam::exocad_config::find_work_type(*config, "Antagonist"), "Healthy"), nullptr);
  // SLM frameworks: both laser-melting materials in the partial-framework work type
  const auto* partial = pellam::exocad_config::find_work_type(*config, "PartialFramework");
  EXPECT_NE(pellam::exocad_config::find_material(*partial, "CoCr SLM fine"), nullptr);
  EXPECT_NE(pellam::exocad_config::find_material(*partial, "CoCr SLM raw"), nullptr);
  // a crown in the maker's zirconia has parameters to write
  const auto* crown = pellam::exocad_config::find_material(*pellam::exocad_config::find_work_type(*config, "AnatomicCrown"), "ZI");
  // Both assertions guard the dereferences that follow them.
  ASSERT_NE(crown, nullptr);
  ASSERT_TRUE(crown->numeric_parameters.has_value());
  EXPECT_FALSE(crown->numeric_parameters->empty());
  // the abutment material names of the dental-project file are values of ImplantType's dependents
  const auto& db = parsed();
  // Gathers values from all the value groups of matching dependents, so it does not matter under
  // which group a name stands, and repeats collapse in the set.
  std::set<std::string> abutments;
  for (const auto& tp : db.WorkTypes.TextualParameters.TextualParameter) {
    if (tp.ShortName != "ImplantType" || !tp.DependentParameterList) continue;
    for (const auto& list : *tp.DependentParameterList)
      for (const auto& dep : list.DependentTextualParameter.value_or(std::vector<pellam::exocad_config::DependentTextualParameter>{}))
        if (dep.ShortName == "MaterialAbutment")
          for (const auto& group : dep.ValueGroup)
            for (const auto& v : group.Value) abutments.insert(v.value);
  }
  // The match is exact, including spacing: this name has no space after the slash, while the next
  // one has.
  EXPECT_TRUE(abutments.count("Norvik Zirkon/verklebt"));
  EXPECT_TRUE(abutments.count("Norvik Zirkon/ nicht verklebt"));
  // Looks only in the enumerative definitions; a plain numeric parameter of the same name would
  // not satisfy it.
  bool extraction = false;
  for (const auto& p : db.WorkTypes.NumericParameters.NumericParameterEnumerative)
    extraction = extraction || p.ShortName == "VirtualExtractionOrCopyInWizardMode";
  EXPECT_TRUE(extraction);
}

}  // namespace
