// Implant information from small project folders on disk.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "implants/implants.hpp"
#include "support/temp_dir.hpp"

namespace pellam::implants {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the function returns. An existing file is truncated, which lets a loop rewrite one path case
// after case.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Both extra arguments land inside the root, next to Teeth. For example, an `after` of "<Teeth/>"
// gives a root with two Teeth elements, and <Other/> puts an unrelated sibling in front in each
// document.
std::string doc(std::string_view teeth_body, std::string_view before = "", std::string_view after = "") {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConstructionInfo><Other/>") +
         std::string(before) + "<Teeth>" + std::string(teeth_body) + "</Teeth>" + std::string(after) +
         "</ConstructionInfo>";
}

// One tooth that packs several tolerated forms together: blanks around the number, an empty
// ImplantType, an element the reply has no member for, and a colour in CDATA.
constexpr std::string_view kTooth21 =
    "<Tooth><Number> 21 </Number><ReconstructionType>Crown</ReconstructionType><ImplantType/>"
    "<Unknown>x</Unknown><ToothColor><![CDATA[A2]]></ToothColor></Tooth>";

TEST(ImplantsInfo, ReplyKeepsMemberOrderEmptyElementAndNulls) {
  test_support::TempDir dir;
  // Two teeth carry the number 21, and the reply has to come from the first, so it says Crown and
  // not Second.
  write(dir.path / "case.constructionInfo", doc(std::string(kTooth21) + "<Tooth><Number>21</Number>"
                                                "<ReconstructionType>Second</ReconstructionType></Tooth>"));
  auto r = tooth_implants_info(dir.path.string(), 21);
  ASSERT_TRUE(r) << r.error();
  // ImplantType is present but empty and gives "", while the two members absent from the tooth
  // give null. The string comparison also pins the member order.
  EXPECT_EQ(*r, R"({"number":21,"reconstructionType":"Crown","implantType":"",)"
                R"("implantLibraryEntryDisplayInformation":null,"suggestedStrategy":null,"toothColor":"A2"})");
}

TEST(ImplantsInfo, FailureTexts) {
  test_support::TempDir dir;
  const std::string folder = dir.path.string();
  const std::string file = (dir.path / "a.constructionInfo").string();
  struct Case {
    std::string name;
    std::string document;
    // The code is an unsigned 32-bit value, so 4294967296 in the file is one above the largest
    // number that fits, and -1 lies below the range. Both must fail as parse errors and not wrap
    // to some other tooth.
    std::uint32_t fdi;
    // An empty prefix means the call has to succeed. Otherwise only the start of the error is
    // pinned, leaving the parser's own wording free.
    std::string want_prefix;
  } cases[] = {
      {"no tooth", doc(""), 11, "No tooth found for FDI code 11"},
      {"plus sign", doc("<Tooth><Number>+21</Number><ReconstructionType>C</ReconstructionType></Tooth>"), 21, ""},
      {"negative", doc("<Tooth><Number>-1</Number><ReconstructionType>C</ReconstructionType></Tooth>"), 1,
       "Failed to parse " + file + ": "},
      {"too large", doc("<Tooth><Number>4294967296</Number><ReconstructionType>C</ReconstructionType></Tooth>"), 1,
       "Failed to parse " + file + ": "},
      {"missing required member in another tooth",
       doc(std::string(kTooth21) + "<Tooth><Number>22</Number></Tooth>"), 21, "Failed to parse " + file + ": "},
      {"tooth after another element is a second list",
       doc(std::string(kTooth21) + "<Note/>" + std::string(kTooth21)), 21, "Failed to parse " + file + ": "},
      {"second Teeth", doc(kTooth21, "", "<Teeth/>"), 21, "Failed to parse " + file + ": "},
      {"no Teeth", "<ConstructionInfo/>", 21, "Failed to parse " + file + ": "},
      {"doctype", "<!DOCTYPE x [<!ENTITY e \"21\">]>" + doc(kTooth21), 21, "Failed to parse " + file + ": "},
      // The document ends after its root's end tag.
      {"element after the root", doc(kTooth21) + "<D/>", 21, "Failed to parse " + file + ": syntax error: "},
      {"text after the root", doc(kTooth21) + "junk", 21, "Failed to parse " + file + ": syntax error: "},
      {"second end tag of the root", doc(kTooth21) + "</ConstructionInfo>", 21,
       "Failed to parse " + file + ": syntax error: "},
      {"comment, instruction and white space after the root", doc(kTooth21) + "\n<!-- saved -->\n<?app x?>\n", 21,
       ""},
      {"not UTF-8", doc("<Tooth><Number>21</Number><ReconstructionType>\xff</ReconstructionType></Tooth>"), 21,
       "Failed to read " + file + ": "},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so the folder holds a single candidate
    // throughout.
    write(file, c.document);
    auto r = tooth_implants_info(folder, c.fdi);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 can match only at the very start, so a result of 0 means the error
    // begins with the prefix.
    EXPECT_EQ(r.error().rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.error();
  }
}

TEST(ImplantsInfo, OnlyTheExactExtensionIsTakenAndTheFolderIsNeverMade) {
  test_support::TempDir dir;
  // The three names differ from a match by letter case, by having nothing before the dot, and by a
  // further suffix. Together they must count as no file at all.
  for (auto name : {"x.ConstructionInfo", ".constructionInfo", "x.constructionInfo.bak"})
    write(dir.path / name, doc(kTooth21));
  EXPECT_EQ(tooth_implants_info(dir.path.string(), 21).error(),
            "No .constructionInfo file found in " + dir.path.string());
  const fs::path missing = dir.path / "2024" / "05";
  auto r = tooth_implants_info(missing.string(), 21);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Cannot read project directory " + missing.string() + ": ", 0), 0u) << r.error();
  // Reading must leave the disk as it was: a missing project folder is reported and not created on
  // the way.
  EXPECT_FALSE(fs::exists(missing));
}

// Whatever a neighbour puts under the file's name is refused without
// waiting, and read only as far as its size: a link to /proc/self/pagemap
// (size 0, reads without end) reads as an empty document.
TEST(ImplantsInfo, SpecialFilesLinksToThemAndOversizedFilesAreRefusedWithoutBlocking) {
  // The fifo lives outside the project folders and outlasts the loop, so the link to it stays
  // valid.
  test_support::TempDir outside;
  const fs::path fifo = outside.path / "fifo";
  // No writer opens this fifo, so an open or read that waited for one would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string want;  // after "Failed to read {path}: ", or the whole reply when it starts with "Failed to parse"
  } cases[] = {{"folder", "not a regular file"},
               {"fifo", "not a regular file"},
               {"fifo-link", "not a regular file"},
               {"zero-link", "not a regular file"},
               {"pagemap-link", "Failed to parse "},
               {"big", "file larger than 16 MiB"}};
  for (const auto& c : cases) {
    // A fresh folder for each case lets the same name be a directory, a fifo, a link or a file
    // without clearing up in between.
    test_support::TempDir dir;
    const fs::path p = dir.path / "x.constructionInfo";
    if (c.name == "folder") fs::create_directory(p);
    if (c.name == "fifo") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
    if (c.name == "fifo-link") fs::create_symlink(fifo, p);
    if (c.name == "zero-link") fs::create_symlink("/dev/zero", p);
    if (c.name == "pagemap-link") fs::create_symlink("/proc/self/pagemap", p);
    if (c.name == "big") {
      std::ofstream(p, std::ios::binary).close();
      // One byte above the limit is the smallest size that has to be refused. Growing the empty
      // file sets its size without writing the content.
      fs::resize_file(p, kMaxFileBytes + 1);
    }
    auto r = tooth_implants_info(dir.path.string(), 21);
    ASSERT_FALSE(r) << c.name;
    // The parse case knows only its beginning, since the parser's reason follows the path. The
    // read failures are compared whole.
    if (c.want.starts_with("Failed to parse ")) {
      EXPECT_TRUE(r.error().starts_with(c.want + p.string() + ": ")) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), "Failed to read " + p.string() + ": " + c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace pellam::implants
