// Resolution into ExocadConfig, checked against an independent computation in
// Python, plus the look-ups, the set-once cell and the start-up step.
#include <gtest/gtest.h>

#include <bit>
#include <fmt/format.h>
#include <map>

#include "exocad_config/config.hpp"
#include "exocad_config/work_parameter_db.hpp"
#include "log/capture.hpp"
#include "test_util.hpp"
#include "exocad_builtin_database.hpp"

namespace pellam::exocad_config {
namespace {

// Floats are compared by bit pattern, so rounding in decimal output can neither hide a difference
// nor invent one: 1.0f gives "3f800000", and 0.0f and -0.0f stay distinct. An absent value prints
// as "-", which no eight-digit hex string can equal.
std::string hex(const std::optional<float>& f) {
  return f ? fmt::format("{:08x}", std::bit_cast<std::uint32_t>(*f)) : "-";
}

// Same layout as resolve_reference.py prints.
std::string dump(const ExocadConfig& cfg) {
  std::string out;
  for (const auto& wt : cfg.work_types) {
    // The {:d} format turns each bool into 0 or 1, so the six flags form one run of digits. A work
    // type with only ExcludeInMultiDieMode and ConnectorPossible set prints "101000". The order of
    // the flags is part of the layout shared with the script.
    out += fmt::format("WT {} {:d}{:d}{:d}{:d}{:d}{:d}\n", wt.ShortName, wt.ExcludeInMultiDieMode, wt.AutoConnector,
                       wt.ConnectorPossible, wt.SeparateGingivaScanPossible, wt.RequiresAdvancedModule,
                       wt.ImplantPossible);
    for (const auto& tp : wt.textual_parameters) out += fmt::format(" TP {}={}\n", tp.ShortName, tp.DefaultValue);
    for (const auto& m : wt.materials) {
      out += fmt::format(" M {}\n", m.material.ShortName);
      for (const auto& c : m.categories) out += fmt::format("  C {}:{}\n", c.category, fmt::join(c.values, "|"));
      // An absent list and an empty one are different results: the first prints this marker, the
      // second prints no N line at all.
      if (!m.numeric_parameters) out += "  N absent\n";
      else
        for (const auto& p : *m.numeric_parameters)
          out += fmt::format("  N {} {} {} {} {}\n", p.ShortName, hex(p.DefaultValue), hex(p.MinValue),
                             hex(p.MaxValue), hex(p.StepSize));
      if (!m.enumerative_parameters) out += "  E absent\n";
      else
        for (const auto& q : *m.enumerative_parameters) out += fmt::format("  E {} {}\n", q.ShortName, q.DefaultValue);
    }
  }
  // Copying into a std::map puts the IMG lines in key order, whatever order the config's own
  // container iterates in, so the text can be compared directly.
  std::map<std::string, std::string> sorted(cfg.material_images.begin(), cfg.material_images.end());
  for (const auto& [k, v] : sorted) out += fmt::format("IMG {} {}\n", k, v);
  return out;
}

// The mode is left unquoted so that the default "" disappears into the spacing of the command
// instead of reaching the script as an empty argument. The paths are single-quoted and so must not
// contain a single quote. A non-zero exit status records a failure but still returns the output.
std::string python_reference(const std::string& doc, const char* mode = "") {
  auto r = test::run_shell(fmt::format("python3 '{}' {} '{}'", test::fixture_path("resolve_reference.py"), mode, doc));
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// EXPECT is used because an ASSERT cannot return from a function with a result. After a failed
// load the caller gets an empty config and the test is already marked as failed. The error() call
// is evaluated only on that failure.
ExocadConfig load_fixture() {
  auto cfg = load_exocad_config(test::bytes(test::read_file(test::fixture_path("data/wpdb_fixture.xml"))));
  EXPECT_TRUE(cfg) << cfg.error();
  return cfg ? std::move(*cfg) : ExocadConfig{};
}

TEST(Resolution, MatchesAnIndependentComputation) {
  ExocadConfig cfg = load_fixture();
  EXPECT_EQ(dump(cfg), python_reference(test::fixture_path("data/wpdb_fixture.xml")));
}

TEST(Resolution, RulesOnTheFixture) {
  ExocadConfig cfg = load_fixture();
  ASSERT_EQ(cfg.work_types.size(), 3u);
  const ResolvedWorkType* crown = find_work_type(cfg, "Crown");
  // Comparing addresses shows which entry was found, which equal names could not. The result
  // points into cfg, so cfg must outlive it.
  ASSERT_EQ(crown, &cfg.work_types[0]);  // first of two with that name
  // The look-up is case-sensitive.
  EXPECT_EQ(find_work_type(cfg, "crown"), nullptr);
  EXPECT_EQ(find_work_type(cfg, "ClampTooth"), nullptr);

  // The UNKNOWN entry is dropped; ZI appears twice and find_material finds the first.
  ASSERT_EQ(crown->materials.size(), 4u);
  const ResolvedMaterial* zi = find_material(*crown, "ZI");
  ASSERT_EQ(zi, &crown->materials[0]);
  EXPECT_EQ(find_material(*crown, "UNKNOWN"), nullptr);
  // Later catalogue definition wins, copied whole.
  const ResolvedMaterial* wax = find_material(*crown, "WAX");
  // ASSERT stops the test here, since the next lines dereference the pointer.
  ASSERT_TRUE(wax);
  EXPECT_EQ(wax->material.DisplayName, "Wax");
  EXPECT_TRUE(wax->categories.empty());
  EXPECT_EQ(zi->material.CompatibleMaterialNames->MaterialId, "ZI_HT");

  // Enumerative copies keep both keyword forms.
  ASSERT_TRUE(zi->enumerative_parameters);
  EXPECT_EQ((*zi->enumerative_parameters)[0].keyword_values.size(), 3u);
  EXPECT_EQ((*zi->enumerative_parameters)[0].PossibleValues.Value[2].Keyword, "Always");

  // Entry without MaterialNumericParameters: nothing, though the work type lists parameters.
  const ResolvedMaterial* pmma = find_material(*crown, "PMMA");
  ASSERT_TRUE(pmma);
  EXPECT_FALSE(pmma->numeric_parameters);
  EXPECT_FALSE(pmma->enumerative_parameters);
  ASSERT_EQ(pmma->categories.size(), 1u);  // categories only: no "Default"
  EXPECT_EQ(pmma->categories[0].category, "A");

  // Work type without WorkTypeNumericParameters.
  const ResolvedWorkType& missing = cfg.work_types[1];
  EXPECT_EQ(missing.ShortName, "Missing");
  EXPECT_FALSE(missing.materials[0].numeric_parameters);
  EXPECT_TRUE(missing.ImplantPossible);

  EXPECT_TRUE(cfg.work_types[2].textual_parameters.empty());
  EXPECT_EQ(cfg.material_images.at("ZI.png"), "iVBORw0KGgoNEW");
}

// Element counts by xml.etree against the records our reader produced.
std::map<std::string, std::size_t> our_counts(const WorkParameterDB& db) {
  // The keys are XML element names, matching what the script prints in its --count mode. Reading a
  // missing key through operator[] yields 0, so the += lines below need no set-up.
  std::map<std::string, std::size_t> c;
  c["WorkType"] = db.WorkTypes.WorkTypeList.WorkType.size();
  c["NumericParameter"] = db.WorkTypes.NumericParameters.NumericParameter.size();
  c["NumericParameterEnumerative"] = db.WorkTypes.NumericParameters.NumericParameterEnumerative.size();
  c["TextualParameter"] = db.WorkTypes.TextualParameters.TextualParameter.size();
  c["MaterialImage"] = db.Materials.MaterialImages.MaterialImage.size();
  c["TreatmentParameter"] = db.TreatmentParameterList.TreatmentParameter.size();
  c["Material"] = db.Materials.MaterialList.Material.size();
  for (const auto& wt : db.WorkTypes.WorkTypeList.WorkType) {
    // Added to the catalogue count because both places use the element name Material and the
    // reference counts by name alone. Two catalogue entries and three in work types would give 5.
    c["Material"] += wt.MaterialList.Material.size();
    c["WorkTypeTextualParameter"] += wt.WorkTypeTextualParameters.WorkTypeTextualParameter.size();
    if (wt.WorkTypeNumericParameters) {
      // The group and the list inside it can each be absent, and either case adds nothing to the
      // count.
      if (auto& l = wt.WorkTypeNumericParameters->WorkTypeNumericParameter) c["WorkTypeNumericParameter"] += l->size();
      if (auto& l = wt.WorkTypeNumericParameters->WorkTypeNumericParameterEnumerative)
        c["WorkTypeNumericParameterEnumerative"] += l->size();
    }
    for (const auto& m : wt.MaterialList.Material) {
      if (m.MaterialNumericParameters) {
        if (auto& l = m.MaterialNumericParameters->MaterialNumericParameter) c["MaterialNumericParameter"] += l->size();
        if (auto& l = m.MaterialNumericParameters->MaterialNumericParameterEnumerative)
          c["MaterialNumericParameterEnumerative"] += l->size();
      }
      if (m.MaterialTextualParameters)
        c["MaterialTextualParameter"] += m.MaterialTextualParameters->MaterialTextualParameter.size();
    }
  }
  return c;
}

// A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
void expect_counts_match(const std::string& path) {
  auto db = parse_work_parameter_db(test::bytes(test::read_file(path)));
  ASSERT_TRUE(db) << db.error();
  std::map<std::string, std::size_t> ref;
  std::istringstream lines(python_reference(path, "--count"));
  std::string name;
  std::size_t n;
  while (lines >> name >> n) ref[name] = n;
  // A name the script did not print reads as 0 in ref, so it matches only if our count is also 0.
  for (const auto& [k, v] : our_counts(*db)) EXPECT_EQ(v, ref[k]) << path << ": " << k;
}

TEST(Resolution, ElementCountsMatchXmlEtree) {
  expect_counts_match(test::fixture_path("data/wpdb_fixture.xml"));
  // The directory object must stay in scope until the last read of the generated document, by our
  // reader or by the script.
  test::TempDir dir;
  std::string big = (dir.path / "big.xml").string();
  ASSERT_EQ(test::run_shell(fmt::format("python3 '{}' '{}'", test::fixture_path("make_document.py"), big)).status, 0);
  expect_counts_match(big);
  auto cfg = load_exocad_config(test::bytes(test::read_file(big)));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(dump(*cfg), python_reference(big));
}

// The steps depend on their order: a failed load must leave the cell unset so that the following
// install can succeed, and only then can a second install be refused. The cell is shared by the
// whole process, so no test running earlier may fill it.
TEST(ConfigCell, StartUpStepLogsAndSetsOnce) {
  pellam::log::Capture cap;
  EXPECT_FALSE(exocad_config_is_set());
  // Well-formed XML that lacks a required field, so the load error passes through the install step
  // into the log.
  EXPECT_FALSE(install_exocad_config(load_exocad_config(test::bytes("<Root/>"))));
  EXPECT_TRUE(cap.contains("Exocad config error: XML parse error: custom: missing field `Name`"));
  EXPECT_FALSE(exocad_config_is_set());

  EXPECT_TRUE(install_exocad_config(load_fixture()));
  EXPECT_TRUE(cap.contains("Exocad config set successfully!"));
  EXPECT_EQ(exocad_config().work_types.size(), 3u);

  // An empty config is offered because overwriting would show: the size checked below would drop
  // from 3 to 0.
  EXPECT_FALSE(install_exocad_config(ExocadConfig{}));
  EXPECT_TRUE(cap.contains("Exocad config set error"));
  EXPECT_EQ(exocad_config().work_types.size(), 3u);  // the first value stays
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the cell is still
// unset here although the test that fills it is declared above. Renaming the suite would lose that
// order. The read happens in a child process, which leaves the test runner alive.
TEST(ConfigCellDeathTest, ReadingUnsetCellStops) {
  EXPECT_DEATH((void)exocad_config(), "Exocad config is not initialized!");
}

TEST(BuiltinDatabase, LoadsWithTheDocumentedCounts) {
  auto db = parse_work_parameter_db(exocad_builtin_database());
  ASSERT_TRUE(db) << db.error();
  auto c = our_counts(*db);
  // These numbers are tied to the embedded database and have to change with it. The Material total
  // is not listed here; it is checked against the script at the end of this test.
  EXPECT_EQ(c["WorkType"], 28u);
  EXPECT_EQ(c["NumericParameter"], 73u);
  EXPECT_EQ(c["NumericParameterEnumerative"], 14u);
  EXPECT_EQ(c["TextualParameter"], 12u);
  EXPECT_EQ(c["MaterialImage"], 23u);
  EXPECT_EQ(c["TreatmentParameter"], 2u);
  EXPECT_EQ(c["WorkTypeNumericParameter"], 374u);
  EXPECT_EQ(c["WorkTypeNumericParameterEnumerative"], 37u);
  EXPECT_EQ(c["WorkTypeTextualParameter"], 88u);
  EXPECT_EQ(c["MaterialNumericParameter"], 2178u);
  EXPECT_EQ(c["MaterialNumericParameterEnumerative"], 16u);
  EXPECT_EQ(c["MaterialTextualParameter"], 931u);
  auto cfg = load_exocad_config();
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->work_types.size(), 28u);
  EXPECT_EQ(cfg->work_types[0].ShortName, "Coping");
  // Equal to the MaterialImage count above, so no image was lost to a repeated key during
  // resolution.
  EXPECT_EQ(cfg->material_images.size(), 23u);

  test::TempDir dir;
  auto path = dir.path / "builtin.xml";
  auto bytes = exocad_builtin_database();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it. Binary mode prevents newline translation, so both sides read
  // the same bytes.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(dump(*cfg), python_reference(path.string()));
  expect_counts_match(path.string());
}

}  // namespace
}  // namespace pellam::exocad_config
