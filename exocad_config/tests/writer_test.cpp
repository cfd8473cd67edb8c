// Dental-project writer: exact layout, escaping, value texts and file errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "exocad_config/dental_project.hpp"
#include "exocad_config/xml_writer.hpp"
#include "log/capture.hpp"
#include "test_util.hpp"

namespace pellam::exocad_config {
namespace {

// The project that each test but FloatTexts starts from. kWorkedExample is its exact text, so a
// change to one needs the same change in the other. Members left unset appear there either as an
// empty element, like Notes, or not at all, like ProjectId.
DentalProject worked_example() {
  DentalProject p;
  p.DateTime = "2024-05-01T10:00:00.000+00:00";
  p.TrayNo = 0;
  p.ProjectGUID = "case-0001";
  p.ProjectUniqueId = "case-0001";
  Tooth t;
  t.Number = 11;
  t.ReconstructionType = "AnatomicCrown";
  // The three empty initialisers leave MinValue, MaxValue and StepSize unset, so the expected text
  // has only Type and Value for this parameter.
  t.Parameters.push_back(Parameter{"CementGapThickness", 0.05f, {}, {}, {}});
  t.MaterialName = "Zirconia";
  t.Material = "Zirconia";
  t.PreparationType = "Crown";
  p.Teeth.push_back(t);
  p.Practice.PracticeName = "Practice A";
  p.Patient.PatientName = "Doe";
  p.Patient.PatientFirstName = "Jane";
  p.ToothColor = "A2";
  return p;
}

// Compared byte for byte, so the two-space indentation, the element order and the missing line
// break after the closing tag all count.
constexpr const char* kWorkedExample = R"(<?xml version="1.0" encoding="utf-8"?>
<Treatment>
  <DateTime>2024-05-01T10:00:00.000+00:00</DateTime>
  <TrayNo>0</TrayNo>
  <Notes/>
  <WorkParamsSHA/>
  <WorkParamsSignature/>
  <WorkParams/>
  <ProjectGUID>case-0001</ProjectGUID>
  <ProjectUniqueId>case-0001</ProjectUniqueId>
  <Teeth>
    <Tooth>
      <Number>11</Number>
      <ReconstructionType>AnatomicCrown</ReconstructionType>
      <Parameters>
        <Parameter>
          <Type>CementGapThickness</Type>
          <Value>0.05</Value>
        </Parameter>
      </Parameters>
      <MaterialName>Zirconia</MaterialName>
      <Material>Zirconia</Material>
      <PreparationType>Crown</PreparationType>
    </Tooth>
  </Teeth>
  <LoggedInUserHashWhoCreatedTheCase/>
  <LoggedInUserHashWhoLastSavedTheCase/>
  <Practice>
    <PracticeName>Practice A</PracticeName>
  </Practice>
  <Patient>
    <PatientName>Doe</PatientName>
    <PatientFirstName>Jane</PatientFirstName>
  </Patient>
  <DentalDBBuildDate/>
  <DentalDBProductName/>
  <DatabaseGUID/>
  <ToothColor>A2</ToothColor>
  <AntagonistType/>
</Treatment>)";

int xmllint(const std::filesystem::path& p) {
  // The quotes keep a path with blanks, such as "Jane Doe.case.Crown.dentalProject", as one shell
  // argument. A zero status means that xmllint ran and could parse the file.
  return test::run_shell("xmllint --noout '" + p.string() + "' 2>&1").status;
}

TEST(DentalProjectWriter, WorkedExampleByteForByte) {
  test::TempDir dir;
  auto path = dir.path / "Jane Doe.case.Crown.dentalProject";
  ASSERT_TRUE(write_dental_project(worked_example(), path));
  EXPECT_EQ(test::read_file(path), kWorkedExample);
  EXPECT_EQ(xmllint(path), 0);
}

TEST(DentalProjectWriter, OptionalMembersAttributesAndEmptyLists) {
  DentalProject p = worked_example();
  // A lone blank is content: it has to come out as an element holding one space and not shrink to
  // the empty form.
  p.Notes = " ";
  p.TrayNo = -1;
  p.ProjectId = "id-1";
  p.ModelType = "Segmented";
  p.Practice.PracticeId = 7;
  p.Teeth[0].Number = 48;
  p.Teeth[0].MesialConnector = false;
  p.Teeth[0].ImplantType = "CustomAbutment";
  p.Teeth[0].MaterialAbutment = "Ti";
  p.Teeth[0].ScanAbutmentScan = true;
  // Set but empty differs from unset: the element is still written, with its ParentParamRef
  // attribute, whereas worked_example leaves the member unset and its text has no such element.
  p.Teeth[0].ColorAbutment = "";
  // The last four values land in Value, MinValue, MaxValue and StepSize. They show that 2.0 loses
  // its fraction, 1e-7 is spelled out without an exponent and negative zero keeps its sign.
  p.Teeth[0].Parameters = {Parameter{"A", 2.0f, 0.1f, 1e-7f, -0.0f}};
  // A tooth with nothing but a number shows that an empty Parameters list still gets an opening
  // and a closing tag on separate lines, while an empty MaterialName takes the short form.
  Tooth bare;
  bare.Number = 21;
  p.Teeth.push_back(bare);
  auto xml = dental_project_xml(p);
  ASSERT_TRUE(xml) << xml.error();
  const std::string& s = *xml;
  // Fragments that span several lines also pin the order of neighbouring elements, for example
  // ImplantType after Material and before the abutment members.
  for (const char* want : {"  <TrayNo>-1</TrayNo>\n", "  <Notes> </Notes>\n", "  <ProjectId>id-1</ProjectId>\n",
                           "      <Number>48</Number>\n", "      <MesialConnector>false</MesialConnector>\n",
                           "          <Value>2</Value>\n          <MinValue>0.1</MinValue>\n"
                           "          <MaxValue>0.0000001</MaxValue>\n          <StepSize>-0</StepSize>\n",
                           "      <Material>Zirconia</Material>\n      <ImplantType>CustomAbutment</ImplantType>\n"
                           "      <MaterialAbutment ParentParamRef=\"ImplantType\">Ti</MaterialAbutment>\n"
                           "      <ScanAbutmentScan ParentParamRef=\"ImplantType\">true</ScanAbutmentScan>\n"
                           "      <ColorAbutment ParentParamRef=\"MaterialAbutment\"/>\n"
                           "      <PreparationType>Crown</PreparationType>\n",
                           "      <Parameters>\n      </Parameters>\n      <MaterialName/>\n",
                           "    <PracticeId>7</PracticeId>\n", "  <AntagonistType/>\n  <ModelType>Segmented</ModelType>\n"
                           "</Treatment>"})
    EXPECT_NE(s.find(want), std::string::npos) << want;
  EXPECT_NE(s.back(), '\n');

  // A default project has no teeth, yet the Teeth element must still appear as an opening and
  // closing pair.
  DentalProject none;
  auto empty = dental_project_xml(none);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("  <ProjectUniqueId/>\n  <Teeth>\n  </Teeth>\n"), std::string::npos);
}

TEST(DentalProjectWriter, EscapingAndForbiddenCharacters) {
  DentalProject p = worked_example();
  p.Notes = "a&b<c>d'e\"f\tg\nh é";
  // The capture spans both writes below. It is checked to be empty after the first, so the single
  // warning counted later can only come from the second.
  pellam::log::Capture cap;
  auto clean = dental_project_xml(p);
  ASSERT_TRUE(clean);
  // The five markup characters become entities, while the tab, the line break and the accented
  // letter pass through unchanged.
  EXPECT_NE(clean->find("<Notes>a&amp;b&lt;c&gt;d&apos;e&quot;f\tg\nh é</Notes>"), std::string::npos);
  EXPECT_TRUE(cap.lines().empty());

  // Control characters (from a patient name, say) would make the file unreadable.
  p.Patient.PatientName = std::string("Do\x01") + "e\xEF\xBF\xBF";
  test::TempDir dir;
  auto path = dir.path / "p.dentalProject";
  ASSERT_TRUE(write_dental_project(p, path));
  // The control character U+0001 and the noncharacter U+FFFF each turn into U+FFFD, which makes
  // the count of 2 in the warning. The literal is split before "e" because a hex escape would
  // otherwise take that letter as another digit.
  EXPECT_NE(test::read_file(path).find("<PatientName>Do\xEF\xBF\xBD" "e\xEF\xBF\xBD</PatientName>"),
            std::string::npos);
  EXPECT_EQ(xmllint(path), 0);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].level, pellam::log::Level::Warn);
  EXPECT_NE(cap.lines()[0].message.find("Replaced 2 character(s)"), std::string::npos);

  p.Patient.PatientName = "\xC3";  // truncated UTF-8
  // Broken UTF-8 is refused outright, unlike the forbidden but well-formed characters above, and
  // the refusal must leave no file at the target.
  auto bad = write_dental_project(p, dir.path / "bad.dentalProject");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Invalid xml string: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "bad.dentalProject"));
}

TEST(DentalProjectWriter, FloatTexts) {
  // Finite values are written with the fewest digits that still identify the float, never with an
  // exponent. The float nearest to 123456789 is 123456792; eight significant digits are enough to
  // name it, and the last place is filled with a zero, giving 123456790.
  struct C { float v; const char* want; };
  for (const C& c : {C{1.0f, "1"}, C{0.05f, "0.05"}, C{-0.5f, "-0.5"}, C{0.1f, "0.1"}, C{2.0f, "2"},
                     C{1e-7f, "0.0000001"}, C{-0.0f, "-0"}, C{123456789.0f, "123456790"},
                     C{std::numeric_limits<float>::infinity(), "inf"}, C{-std::numeric_limits<float>::infinity(), "-inf"},
                     C{std::nanf(""), "NaN"}})
    EXPECT_EQ(display_text(c.v), c.want) << c.want;
}

TEST(DentalProjectWriter, FileReplacementAndErrors) {
  test::TempDir dir;
  auto path = dir.path / "x.dentalProject";
  {
    // The old content is far longer than the new document, so any part of it that survived the
    // write would show in the comparison. The inner scope closes the stream, which puts the old
    // bytes on disk before the writer runs.
    std::ofstream old(path);
    old << std::string(20000, 'z') << "\n";
  }
  ASSERT_TRUE(write_dental_project(worked_example(), path));
  EXPECT_EQ(test::read_file(path), kWorkedExample);
  // Only the target remains in the folder: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);

  // The writer does not create missing folders. Its own opening comes before the "File error: "
  // text that save_xml_file reports by itself in the next case.
  auto missing = write_dental_project(worked_example(), dir.path / "no-such-folder" / "x.dentalProject");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error in writing xml string: File error: No such file or directory (os error 2)");

  // A folder as the target makes the save fail; only the opening of the message is compared here,
  // not the system's reason.
  auto on_dir = save_xml_file(dir.path, "x");
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(on_dir.error().rfind("File error: ", 0), 0u) << on_dir.error();
}

}  // namespace
}  // namespace pellam::exocad_config
