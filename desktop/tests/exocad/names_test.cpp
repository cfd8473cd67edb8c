/*
 * Checks how a project is translated into a dental record, from single lookups of tooth numbers
 * and names up to build_dental_project, which combines them. The built-in configuration is
 * installed once before the tests run. The builder test takes a valid project from crown_project
 * and spoils one copy per case, so each error text can be traced to a single edit.
 */
#include <gtest/gtest.h>

#include "exocad/dental_project.hpp"
#include "exocad/names.hpp"
#include "exocad_config/config.hpp"

namespace pellam::exocad {
namespace {

// A fatal failure in this SetUp makes GoogleTest skip the tests, instead of letting them all fail.
class ConfigEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(pellam::exocad_config::install_builtin_exocad_config()); }
};
// Registered during static initialisation, before RUN_ALL_TESTS. GoogleTest owns the object and
// deletes it, so it must not be deleted here.
const auto* const kConfigEnv = ::testing::AddGlobalTestEnvironment(new ConfigEnv);

TEST(Names, TeethBridgesAndTables) {
  // Both ends of each quadrant: 0 to 7 count down from 18 to 11, 8 to 15 up from 21, 16 to 23 down
  // from 38, 24 to 31 up from 41. Index 32 is past the last tooth and gives 0.
  const std::pair<std::uint32_t, std::uint32_t> fdi[] = {{0, 18}, {7, 11}, {8, 21}, {15, 28}, {16, 38},
                                                         {23, 31}, {24, 41}, {31, 48}, {32, 0}};
  for (auto [i, n] : fdi) EXPECT_EQ(fdi_number(i), n) << i;
  using S = std::set<std::uint32_t>;
  // A bridge number is a gap between neighbours: 0 to 14 lie between teeth b and b+1, 15 to 29
  // between b+1 and b+2, as no gap joins the two jaws. Only a tooth whose side towards the midline
  // faces the gap counts. Gap 7 is on the midline and gives both 7 and 8; gap 14 gives only 15; 30
  // is out of range.
  EXPECT_EQ(mesial_connector_teeth({7}), (S{7, 8}));
  EXPECT_EQ(mesial_connector_teeth({22}), (S{23, 24}));
  EXPECT_EQ(mesial_connector_teeth({14}), (S{15}));
  EXPECT_EQ(mesial_connector_teeth({15}), (S{16}));
  EXPECT_EQ(mesial_connector_teeth({29}), (S{31}));
  EXPECT_EQ(mesial_connector_teeth({30}), S{});
  EXPECT_EQ(mesial_connector_teeth({6, 7}), (S{6, 7, 8}));
  EXPECT_EQ(reconstruction_type_name("ClampTooth"), "HealthyTooth");
  EXPECT_EQ(preparation_type_name("Veneer"), "Inlay");
  // Lookups are exact: a different case or a trailing space finds nothing.
  EXPECT_FALSE(reconstruction_type_name("clampTooth"));
  EXPECT_FALSE(exocad_material_name("Norvik Zirkon "));
  EXPECT_EQ(exocad_material_name("Norvik Zirkon"), "ZI");
  EXPECT_EQ(slm_material_name("AnatomicCrown", 0, 7), "CoCr SLM fine");
  EXPECT_FALSE(slm_material_name("AnatomicCrown", 1, 2));
  EXPECT_FALSE(slm_material_name("AnatomicCrown", 2, 0));
  EXPECT_EQ(slm_material_name("MissingTooth", 1, 1), "CoCr SLM raw");
  // A missing value, one below the range and one above it all fall back to the same name; 17 is
  // still in range.
  for (auto v : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{-1}, std::optional<std::int32_t>{18}})
    EXPECT_EQ(articulator_name(v), "MushBite");
  EXPECT_EQ(articulator_name(17), "ArticulatorPlanegg");
  EXPECT_EQ(antagonist_type(model::FullDenture{0, 0, 5, 0, 0}, {}), "MushBite");
  model::Teeth upper{{3}}, lower{{20}};
  // Teeth in one jaw are not enough; index 3 is in the upper and 20 in the lower jaw.
  EXPECT_EQ(antagonist_type(model::SlmFramework{}, {upper}), "MushBite");
  EXPECT_EQ(antagonist_type(model::SlmFramework{}, {upper, lower}), "RegisteredJaws");
  EXPECT_EQ(abutment_type_name("ScrewRetained", "").implant_type, "None");
  EXPECT_TRUE(abutment_type_name("CustomAbutment", "ScanBodyScan").scan_abutment);
  // The empty name ends the message, which is why the builder's texts below contain "[Unknown ]".
  EXPECT_EQ(abutment_material_name("").error(), "Unknown ");
  EXPECT_EQ(abutment_material_name("NorvikCocrNichtVerklebt").value(), "Norvik Zirkon/verklebt");
}

// A project the builder accepts: teeth 11 and 21 (indices 7 and 8), joined by the bridge at gap 7.
model::Project crown_project() {
  model::Project p;
  p.id = "p1";
  p.case_number = "42";
  p.creator_id = "lab";
  p.created_at = "1715000000123";
  p.project_type = model::Framework{};
  model::Teeth g;
  g.idxs = {7, 8};
  g.indication = "AnatomicCrown";
  g.material = "Norvik Zirkon";
  p.teeth = {g};
  p.bridges = {7};
  return p;
}

TEST(Builder, RecordAndFailureTexts) {
  auto d = build_dental_project(crown_project(), "Folder");
  ASSERT_TRUE(d) << d.error();
  // The input is milliseconds since 1970: 1715000000123 keeps its whole seconds, and the 123 ms
  // become .000.
  EXPECT_EQ(d->DateTime, "2024-05-06T12:53:20.000+00:00");
  ASSERT_EQ(d->Teeth.size(), 2u);
  EXPECT_EQ(d->Teeth[0].Number, 11u);
  EXPECT_EQ(d->Teeth[1].Number, 21u);
  EXPECT_TRUE(*d->Teeth[0].MesialConnector && *d->Teeth[1].MesialConnector);
  EXPECT_EQ(d->Teeth[0].ImplantType, "None");
  EXPECT_EQ(d->Teeth[0].ScanAbutmentScan, false);
  EXPECT_EQ(d->Patient.PatientFirstName, "Folder");

  auto p = crown_project();
  // A time before 1970 yields the start of 1970, not an error.
  p.created_at = "-1";
  EXPECT_EQ(build_dental_project(p, "F")->DateTime, "1970-01-01T00:00:00.000+00:00");

  struct Case {
    void (*edit)(model::Project&);
    const char* error;
  } cases[] = {
      {[](model::Project& p) { p.project_type.reset(); }, "Error: no project type"},
      {[](model::Project& p) { p.teeth[0].material.reset(); }, "Error: Tooth(11) empty material name!"},
      {[](model::Project& p) { p.teeth[0].material = ""; },
       "Error creating workparams material name for tooth 11: [Unknown ]"},
      {[](model::Project& p) { p.teeth[0].indication.reset(); }, "Error: Empty tooth indication!"},
      {[](model::Project& p) { p.teeth[0].indication = "Crown"; },
       "Error creating reconstruction type entry for tooth 11: [Unknown Crown]"},
      {[](model::Project& p) {
         // This pair makes the tooth a scan abutment, which also needs an abutment material; none
         // is set, so that lookup fails.
         p.teeth[0].implant_based = "CustomAbutment";
         p.teeth[0].additional_scans = "ScanBodyScan";
       },
       "Error creating abutment material entry for tooth 11: [Unknown ]"},
  };
  for (const auto& c : cases) {
    // A fresh project each time, so no edit carries over to the next case.
    auto q = crown_project();
    c.edit(q);
    EXPECT_EQ(build_dental_project(q, "F").error(), c.error);
  }
}

}  // namespace
}  // namespace pellam::exocad
