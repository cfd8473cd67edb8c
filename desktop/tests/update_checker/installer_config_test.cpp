/*
 * Feeds the package list parser, the file reader around it and the version comparison with tables
 * of inputs and pins their results as text. A parse result or its error is flattened into one
 * string, so a table row states the whole expected outcome. The file test builds odd paths in a
 * temporary folder and hands them to the reader with byte and time limits. Failures are expected
 * as returned error values, whose kind or wording is then compared.
 */
#include "update_checker/installer_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "support/temp_dir.hpp"

namespace uc = pellam::update_checker;
using uc::UpdateConfigError;

namespace {

// Prints the raw version text and its first four parts side by side, so a row pins both. "1.2"
// gives "1.2[1|2||]" with two empty parts, and "1.2.3.4.5" keeps its 5 in the text only. Order and
// duplicates of the packages show as well.
std::string listed(const std::vector<uc::PackageInfo>& l) {
  std::string out;
  for (auto& p : l) {
    out += p.name + "=" + p.version.text + "[" + p.version.parts[0] + "|" + p.version.parts[1] + "|" +
           p.version.parts[2] + "|" + p.version.parts[3] + "];";
  }
  return out;
}

// Errors of kind Xml shrink to "Xml", so the rows do not depend on the parser's wording. Other
// errors keep their text, as in "Missing XML element: Name". An empty string means that the parse
// succeeded and found no package.
std::string outcome(std::string_view doc) {
  auto r = uc::parse_packages_text(doc, "PackageUpdate");
  if (!r) return r.error().kind == UpdateConfigError::Kind::Xml ? "Xml" : r.error().to_string();
  return listed(*r);
}

// The rows fix how a package's text is collected: the last non-blank piece wins, so "ab", a
// comment and "cd" give "cd", and an empty Name followed by "b" gives "b". A Name nested in
// another element counts, CDATA does not. A package element without any child is skipped, while
// one that holds only other elements is an error.
TEST(ParsePackages, Table) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"<U><PackageUpdate><Name> App </Name><Version>1.2</Version></PackageUpdate></U>", "App=1.2[1|2||];"},
      {"<U><PackageUpdate><Name/><Version>1</Version></PackageUpdate></U>", "Missing XML element: Name"},
      {"<U><PackageUpdate><Name>  </Name><Version>1</Version></PackageUpdate></U>", "Missing XML element: Name"},
      {"<U><PackageUpdate><Name/><Name>b</Name><Version>1</Version></PackageUpdate></U>", "b=1[1|||];"},
      {"<U><PackageUpdate><Name>a</Name><Version><![CDATA[1.0]]></Version></PackageUpdate></U>",
       "Missing XML element: Version"},
      {"<U><PackageUpdate><Name>ab<!-- x -->cd</Name><Version>1</Version></PackageUpdate></U>", "cd=1[1|||];"},
      {"<U><PackageUpdate><Name>A&amp;B</Name><Version>1</Version></PackageUpdate></U>", "A&B=1[1|||];"},
      {"<U><PackageUpdate><Name>&#65;&#x42;&lt;&gt;&apos;&quot;</Name><Version>1</Version></PackageUpdate></U>",
       "AB<>'\"=1[1|||];"},
      {"<U><PackageUpdate><Deps><Name>x</Name></Deps><Version>2</Version></PackageUpdate></U>", "x=2[2|||];"},
      {"<U><PackageUpdate/><PackageUpdate><Name>a</Name><Version>1</Version></PackageUpdate></U>", "a=1[1|||];"},
      {"<U><PackageUpdate><Other>t</Other></PackageUpdate></U>", "Missing XML element: Name"},
      {"<U><PackageUpdate><Name>a</Name><Version>1.2.3.4.5</Version></PackageUpdate>"
       "<PackageUpdate><Name>a</Name><Version>1..2</Version></PackageUpdate></U>",
       "a=1.2.3.4.5[1|2|3|4];a=1..2[1||2|];"},
      // A cut document keeps what was closed before the cut.
      {"<U><PackageUpdate><Name>a</Name><Version>1</Version></PackageUpdate><PackageUpdate><Name>b</Name>",
       "a=1[1|||];"},
      {"<U><PackageUpdate><Name>a</Name><Version>1</Version></PackageUpdate><PackageUpdate><Na", "Xml"},
      // Lenient comments, prolog, doctype and BOM.
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE U [<!ENTITY e \"x\">]><!-- a -- b -->"
       "<U><PackageUpdate><Name >a</Name  ><Version>1</Version></PackageUpdate></U>",
       "a=1[1|||];"},
      {"<U><x:PackageUpdate><Name>a</Name><Version>1</Version></x:PackageUpdate></U>", ""},
      {"<U a=\"1>2\"><PackageUpdate><Name>a</Name><Version>1</Version></PackageUpdate></U>", "a=1[1|||];"},
      {"<U><PackageUpdate><Name>a</Name></Version></PackageUpdate></U>", "Xml"},
      {"<U></V>", "Xml"},
      // No DTD entities, no character XML cannot carry, also in texts that are dropped.
      {"<U><PackageUpdate><Name>&nbsp;</Name><Version>1</Version></PackageUpdate></U>", "Xml"},
      {"<U><PackageUpdate><Name>&e;</Name><Version>1</Version></PackageUpdate></U>", "Xml"},
      {"<U>&#0;</U>", "Xml"},
      {"<U>&#xD800;</U>", "Xml"},
      {"<U>&#x110000;</U>", "Xml"},
      {"<U>&#99999999999999999999;</U>", "Xml"},
      {"<U>a &amp b</U>", "Xml"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.doc), c.want) << c.doc;
}

// The tags stay unclosed on purpose: a document cut between tags is no error, so depth alone
// decides. 256 open elements pass and the 257th is refused.
TEST(ParsePackages, DepthIsBounded) {
  std::string deep;
  for (int i = 0; i < 256; ++i) deep += "<a>";
  EXPECT_EQ(outcome(deep), "");
  EXPECT_EQ(outcome(deep + "<a>"), "Xml");
}

TEST(ParsePackages, FileErrors) {
  pellam::test_support::TempDir dir;
  auto missing = uc::parse_packages((dir.path / "components.xml").string(), "Package");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "XML read error: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().debug_string(), "Xml(\"No such file or directory (os error 2)\")");
  // Errors while reading are values too: a folder, and a file whose read
  // fails (an attribute the loopback device does not have).
  // Special files and links to them never make the read wait (a FIFO
  // without a writer would block the open, /dev/zero never ends), and a
  // file is read only as far as the size it states: /proc files state 0.
  const char* failing = "/sys/class/net/lo/speed";
  // Asks the kernel for the expected error by reading the same path with plain calls, so no error
  // number is fixed here. The result 0 covers both a failed open and a read that worked; the
  // assertion below stops the test for either. The error is taken before close, which may
  // overwrite errno.
  const int read_error = [&] {
    char b[64];
    const int fd = ::open(failing, O_RDONLY | O_CLOEXEC);
    const int err = fd < 0 || ::read(fd, b, sizeof b) >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return err;
  }();
  ASSERT_NE(read_error, 0) << failing << " reads here";
  const std::string read_failure = "XML read error: " + std::string(std::strerror(read_error)) + " (os error " +
                                   std::to_string(read_error) + ")";
  std::filesystem::create_directory(dir.path / "folder.xml");
  // Nobody opens this FIFO for writing, so a reader that opened it in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path / "fifo.xml").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path / "fifo.xml", dir.path / "fifo-link.xml");
  std::filesystem::create_symlink("/dev/zero", dir.path / "zero-link.xml");
  // One byte over the limit of 100 in its row. The file fits.xml below has exactly 100 bytes and
  // passes, so the limit itself is still allowed.
  std::ofstream(dir.path / "big.xml") << std::string(101, ' ');
  // Far below the row's limit of 1 << 20 bytes, so only the time of 0 ms can end this read.
  std::ofstream(dir.path / "slow.xml") << std::string(200000, ' ');
  struct Case {
    std::string path;
    std::size_t max_bytes;
    std::string want;
    // Applies to the rows that name no time of their own; only the slow file sets one.
    std::chrono::milliseconds time{10'000};
  } cases[] = {
      {(dir.path / "folder.xml").string(), 1 << 20, "XML read error: Is a directory (os error 21)"},
      {failing, 1 << 20, read_failure},
      {(dir.path / "fifo.xml").string(), 1 << 20, "XML read error: not a regular file"},
      {(dir.path / "fifo-link.xml").string(), 1 << 20, "XML read error: not a regular file"},
      {"/dev/zero", 1 << 20, "XML read error: not a regular file"},
      {(dir.path / "zero-link.xml").string(), 1 << 20, "XML read error: not a regular file"},
      {(dir.path / "big.xml").string(), 100, "XML read error: file larger than 100 bytes"},
      // A read that outlasts its time (a stalled network share) ends between chunks.
      {(dir.path / "slow.xml").string(), 1 << 20, "XML read error: reading the file took too long",
       std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    auto r = uc::parse_packages(c.path, "Package", {.max_bytes = c.max_bytes, .time = c.time});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().to_string(), c.want) << c.path;
  }
  // Past its stated size nothing is read: a link to pagemap, whose reads
  // never end, is an empty document.
  std::filesystem::create_symlink("/proc/self/pagemap", dir.path / "pagemap-link.xml");
  // A success without packages, the same result an empty text gives in the table above.
  auto endless = uc::parse_packages((dir.path / "pagemap-link.xml").string(), "Package", {.max_bytes = 16});
  ASSERT_TRUE(endless) << endless.error().to_string();
  EXPECT_TRUE(endless->empty());
  std::ofstream(dir.path / "fits.xml") << std::string(100, ' ');
  EXPECT_TRUE(uc::parse_packages((dir.path / "fits.xml").string(), "Package", {.max_bytes = 100}));
  // The byte 0xFF cannot occur in UTF-8. From a local file it is an error of kind Xml.
  std::ofstream(dir.path / "bad.xml", std::ios::binary) << "<U>\xff</U>";
  auto bad = uc::parse_packages((dir.path / "bad.xml").string(), "Package");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, UpdateConfigError::Kind::Xml);
  EXPECT_EQ((UpdateConfigError{UpdateConfigError::Kind::MissingElement, "Name"}.debug_string()),
            "MissingElement(\"Name\")");

  std::ofstream(dir.path / "components.xml") << "<Packages><Package><Name>app</Name><Version>1.9</Version></Package>"
                                                "<Package><Name>app</Name><Version>2</Version></Package></Packages>";
  // Takes the folder and finds components.xml in it. Both entries named app come back in file
  // order; nothing merges them here.
  auto local = uc::read_local_components(dir.path);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(listed(*local), "app=1.9[1|9||];app=2[2|||];");
}

TEST(CompareVersions, Table) {
  using std::strong_ordering;
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.10", "1.9", 1},   {"01", "1", 0},        {"+5", "5", 0},       {"-1", "0", -1},
      {"1.0.0.0", "1.0.0", 1}, {"1.0.0", "1.0.0.0", -1}, {"2a", "2", 1},  {"10a", "9", -1},
      {"99999999999999999999", "100000000000000000000", 1},
      {" 1", "0", -1},      {"1.2.3.4.9", "1.2.3.4.1", 0}, {"B", "a", -1}, {"+", "0", -1},
      {"-9223372036854775808", "9223372036854775807", -1}, {"+-5", "5", -1}, {"\xc3\xa9", "z", 1},
  };
  for (const auto& c : cases) {
    const auto r = uc::compare_versions(uc::parse_version(c.a), uc::parse_version(c.b));
    // Reduces the ordering to -1, 0 or 1, so the table can hold plain numbers and a failure prints
    // them.
    const int got = r < 0 ? -1 : r > 0 ? 1 : 0;
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
