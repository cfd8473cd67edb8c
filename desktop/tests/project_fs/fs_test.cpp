/*
 * Checks how a project turns into a dated folder on disk and what then happens to the files in it:
 * naming, opening below the root without following links, reading path lists, listing, choosing
 * downloads and renaming. Small builders make projects with fixed times, and the tests that need a
 * disk work in temporary folders and compare results, log lines and error texts word for word. The
 * renaming tests also swap the system calls beneath the code for refusing ones; such a swap holds
 * until its scope object ends, so that object's lifetime decides which calls are affected.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <fstream>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "project_fs/project_fs.hpp"
#include "log/capture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace pellam::project_fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// Replaces whatever the file held, which lets table rows reuse one name. The body is written byte
// for byte, so line ends and invalid UTF-8 arrive unchanged. A missing parent folder goes
// unreported and no file is made.
void touch(const stdfs::path& p, const std::string& body = "x") { std::ofstream(p, std::ios::binary) << body; }

// The fixed fields decide what the tests expect: the creation time gives the folder 2024/05/03,
// the type gives the ending ".Framework", and the creator "lab" differs from the user company "me"
// used in the date test.
model::Project project(std::string first, std::string last, std::string case_name) {
  model::Project p;
  p.id = "p1";
  p.patient_first_name = std::move(first);
  p.patient_last_name = std::move(last);
  p.case_name = std::move(case_name);
  p.creator_id = "lab";
  p.created_at = "1714729980000";  // 2024-05-03 09:53 UTC
  p.project_type = model::Framework{};
  return p;
}

// The time stays text, so a test can pass one that does not parse.
model::ProjectTransfer transfer(std::string to, std::string created) {
  model::ProjectTransfer t;
  t.to_company_id = std::move(to);
  t.created_at = std::move(created);
  return t;
}

// Rounds down rather than towards zero, so -1 ms falls on 1969/12/31 and not on 1970/1/1. Month
// and day carry no leading zeros, unlike those in the folder path.
std::string date_of(const UtcMillis& t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return std::to_string(static_cast<int>(ymd.year())) + "/" + std::to_string(static_cast<unsigned>(ymd.month())) +
         "/" + std::to_string(static_cast<unsigned>(ymd.day()));
}

// Both ends of the range are tried one millisecond apart: 253402300799999 passes and
// 253402300800000 does not. 9223372036854775807 still fits 64 bits and is refused for its range,
// while the longer row of nines does not fit at all.
TEST(EpochMillis, AcceptsSignedDecimalsInTheDateRangeOnly) {
  struct Case {
    const char* text;
    // No value means the text must be refused.
    std::optional<std::int64_t> millis;
  } cases[] = {
      {"0", 0},
      {"+5000", 5000},
      {"-1", -1},
      {"1715000000123", 1715000000123},
      {"253402300799999", 253402300799999},  // 9999-12-31T23:59:59.999
      {"253402300800000", std::nullopt},     // year 10000
      {"-62135596800000", -62135596800000},  // 0001-01-01
      {"-62135596800001", std::nullopt},     // year 0
      {"9223372036854775807", std::nullopt},
      {"99999999999999999999", std::nullopt},  // overflow
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_epoch_millis(c.text);
    if (!c.millis) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->time_since_epoch().count(), *c.millis) << c.text;
    }
  }
}

// A run of white space becomes one underscore, but separators are replaced one by one: "Crown  12"
// gives Crown_12 and "c:\d" gives c__d. The blank that joins first and last name belongs to the
// run, so NBSP and EM SPACE after "A" still give A_B. A leading blank is kept as an underscore
// here, where sanitize_file_name trims it.
TEST(FolderName, MapsWhiteSpaceSeparatorsAndNulToUnderscore) {
  struct Case {
    model::Project p;
    const char* name;
  } cases[] = {
      {project("Anna Maria", "Berg", "Crown  12"), "Anna_Maria_Berg.Crown_12.Framework"},
      {project(" Anna", "Berg", "a\tb"), "_Anna_Berg.a_b.Framework"},
      {project("A", "B", "../../etc/x"), "A_B..._.._etc_x.Framework"},
      {project("A", "B", "c:\\d"), "A_B.c__d.Framework"},
      {project("A\xC2\xA0\xE2\x80\x83", "B", "c"), "A_B.c.Framework"},  // NBSP, EM SPACE
      {project("A", "B", std::string("c\0d", 3)), "A_B.c_d.Framework"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_folder_name(c.p), c.name);
  // A project without a type still gets a folder name, with a fixed word in the type's place.
  auto untyped = project("A", "B", "c");
  untyped.project_type.reset();
  EXPECT_EQ(project_folder_name(untyped), "A_B.c.UnknownProjectType");
}

// For "me" the answer is the earlier of the two readable transfers to that company. The much older
// transfer to "other" and the unreadable time "letters" do not count. Without a company the
// creation time decides.
TEST(FolderDate, TransfersToTheUserCompanyThenCreatedAtThenToday) {
  auto p = project("A", "B", "c");
  p.transfers = {transfer("me", "1714730000000"),   // 2024-05-03 09:53
                 transfer("me", "1714640000000"),   // 2024-05-02 08:53
                 transfer("other", "1590000000000"),  // 2020
                 transfer("me", "letters")};
  EXPECT_EQ(date_of(project_folder_date(p, "me")), "2024/5/2");
  EXPECT_EQ(date_of(project_folder_date(p, std::nullopt)), "2024/5/3");
  p.creator_id = "me";  // own project: transfers do not count
  EXPECT_EQ(date_of(project_folder_date(p, "me")), "2024/5/3");

  // A negative time is valid and must not be mistaken for a missing one, which would give today.
  p.created_at = "-1";
  EXPECT_EQ(date_of(project_folder_date(p, std::nullopt)), "1969/12/31");
  // Today is read before the calls. If midnight passes in between, the result is one day later, so
  // a difference of 0 or 1 is accepted but not an earlier day.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  for (const char* bad : {"", "+", "12a", "253402300800000"}) {
    p.created_at = bad;
    const auto d = std::chrono::floor<std::chrono::days>(project_folder_date(p, std::nullopt));
    EXPECT_LE((d - today).count(), 1) << bad;
    EXPECT_GE((d - today).count(), 0) << bad;
  }
}

// The slashes in "c/../d" become underscores, so the dots stay inside one folder name and cannot
// climb out of the dated path. Month and day are padded to two digits.
TEST(FolderPath, DatedUnderAnAbsoluteRoot) {
  settings::Settings s;
  s.projectsPath = "/data/projects";
  auto p = project("A", "B", "c/../d");
  EXPECT_EQ(project_folder_path(s, p, std::nullopt), "/data/projects/2024/05/03/A_B.c_.._d.Framework");
  // A relative (or empty) root is taken against the working folder: the
  // scanner runs in its own folder and must get an absolute path.
  s.projectsPath = "rel";
  EXPECT_EQ(project_folder_path(s, p, std::nullopt), stdfs::current_path() / "rel/2024/05/03/A_B.c_.._d.Framework");
  s.projectsPath = "";
  EXPECT_TRUE(project_folder_path(s, p, std::nullopt).is_absolute());
}

TEST(EnsureDirectory, CreatesOnceKeepsWhatIsThereAndReportsFailures) {
  TempDir d;
  settings::Settings s;
  s.projectsPath = (d.path / "root").string();
  auto p = project("A", "B", "c");
  {
    // Each capture lives in its own block, so the second one sees only what the second call logs.
    log::Capture cap;
    auto made = ensure_project_directory(s, p, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(stdfs::is_directory(*made));
    EXPECT_TRUE(cap.contains("Creating project directory: \"" + made->native() + "\""));
  }
  {
    log::Capture cap;
    EXPECT_TRUE(ensure_project_directory(s, p, std::nullopt));
    // The creation line belongs to a real creation: finding the folder already there logs nothing.
    EXPECT_TRUE(cap.lines().empty());
  }
  // A plain file at the folder's path is returned as it is.
  auto q = project("F", "G", "h");
  // The parents are made by hand so that only the last name is a plain file.
  const auto qpath = project_folder_path(s, q, std::nullopt);
  stdfs::create_directories(qpath.parent_path());
  touch(qpath);
  EXPECT_EQ(ensure_project_directory(s, q, std::nullopt).value(), qpath);

  // A 300-byte name cannot be a folder.
  auto longp = project(std::string(300, 'a'), "B", "c");
  log::Capture cap;
  // Linux file systems commonly limit a name to 255 bytes. The look for an existing folder already
  // fails on it, so the error speaks of checking and not of creating.
  auto r = ensure_project_directory(s, longp, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error checking file existence: File name too long (os error 36)");
  EXPECT_TRUE(cap.contains(r.error()));

  // Root may write in spite of mode 0555, so the refusal can only be seen as another user.
  if (::geteuid() != 0) {
    stdfs::create_directories(d.path / "ro");
    ::chmod((d.path / "ro").c_str(), 0555);
    s.projectsPath = (d.path / "ro").string();
    auto ro = ensure_project_directory(s, p, std::nullopt);
    ASSERT_FALSE(ro);
    // Only the start and the end of the message are compared, which leaves open at which level
    // below the year the creation stopped.
    EXPECT_TRUE(ro.error().starts_with("Error creating directory \"" + s.projectsPath + "/2024")) << ro.error();
    EXPECT_TRUE(ro.error().ends_with(": Permission denied (os error 13)")) << ro.error();
    ::chmod((d.path / "ro").c_str(), 0755);
  }
}

// Below the root no link is followed, wherever it was planted; the root
// itself may be one.
TEST(OpenBelowRoot, RefusesLinksBelowTheRootAndMakesNothingThroughThem) {
  struct Case {
    std::string link;  // relative to the test folder; empty: none
    std::string target;
    std::string refused_at;  // empty: opens
  } cases[] = {
      {"", "", ""},
      {"root", "share", ""},
      {"root/2024", "outside", "root/2024"},
      {"root/2024/05/03", "outside", "root/2024/05/03"},
      {"root/2024/05/03/A_B.c.Framework", "outside", "root/2024/05/03/A_B.c.Framework"},
      {"root/2024/05/03/A_B.c.Framework", "file", "root/2024/05/03/A_B.c.Framework"},
  };
  // A fresh folder for each row, because the planted link sits at a different level each time.
  for (const auto& c : cases) {
    TempDir d;
    stdfs::create_directories(d.path / "outside");
    stdfs::create_directories(d.path / "share");
    touch(d.path / "file");
    if (!c.link.empty()) {
      // The levels above the link are real folders, so the link is the only thing that can be
      // refused. For "root/2024/05/03" that makes root/2024/05 first.
      stdfs::create_directories((d.path / c.link).parent_path());
      stdfs::create_symlink(d.path / c.target, d.path / c.link);
    }
    const auto root = d.path / "root";
    const auto folder = root / "2024/05/03/A_B.c.Framework";
    // A link must be refused whether or not folders may be made. Looking without creating comes
    // first, while nothing has been made yet.
    for (bool create : {false, true}) {
      auto r = open_below_root(root, folder, create);
      if (c.refused_at.empty()) {
        if (!create) continue;  // missing until made
        ASSERT_TRUE(r) << c.link << ": " << r.error().text();
        EXPECT_EQ(r->path(), folder);
        EXPECT_TRUE(stdfs::is_directory(r->pinned_path()));
        // The pinned path is itself a link that reads back as the resolved folder. In the row
        // where root links to share, path() keeps the name through root while this one leads into
        // share, hence the canonical form.
        EXPECT_EQ(stdfs::read_symlink(r->pinned_path()), stdfs::canonical(folder));
      } else {
        ASSERT_FALSE(r) << c.link;
        EXPECT_TRUE(r.error().link) << c.link;
        // The error names the link itself and not the folder asked for: with root/2024 planted, it
        // stops there, three levels above the project folder.
        EXPECT_EQ(r.error().at, d.path / c.refused_at);
        EXPECT_EQ(r.error().text(), debug_path(d.path / c.refused_at) + " is a symbolic link, not followed");
      }
    }
    // Nothing was created through the link, although the second pass was allowed to create.
    EXPECT_TRUE(stdfs::is_empty(d.path / "outside")) << c.link;
  }
  // A folder outside the root is guarded from its parent on.
  TempDir d;
  // Neither "own" nor "linked" lies below "root", which does not even exist here.
  stdfs::create_directories(d.path / "outside");
  stdfs::create_directory_symlink(d.path / "outside", d.path / "linked");
  EXPECT_TRUE(open_below_root(d.path / "root", d.path / "own", true));
  EXPECT_TRUE(open_below_root(d.path / "root", d.path / "linked", true).error().link);
}

TEST(EnsureDirectory, RefusesAProjectFolderBehindALinkAndTheRenamingDoesToo) {
  TempDir d;
  settings::Settings s;
  s.projectsPath = (d.path / "root").string();
  auto p = project("Anna", "Berg", "c");
  const auto folder = project_folder_path(s, p, std::nullopt);
  // Only the project folder itself is a link; the dated folders above it are real.
  stdfs::create_directories(folder.parent_path());
  stdfs::create_directories(d.path / "outside");
  // A stamped name that the renaming would change if it got through the link, so finding it
  // untouched at the end proves something.
  touch(d.path / "outside" / "scan_2024-05-03_12345-678_upper.stl");
  stdfs::create_directory_symlink(d.path / "outside", folder);
  log::Capture cap;
  auto r = ensure_project_directory(s, p, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error creating directory " + debug_path(folder) + ": " + debug_path(folder) +
                           " is a symbolic link, not followed");
  EXPECT_TRUE(cap.contains(r.error()));

  // The renaming returns nothing, so its refusal can be seen only in the log.
  rename_downloaded_files(folder, p);
  EXPECT_TRUE(cap.contains("Can't read project dir for rename: " + debug_path(folder) +
                           " is a symbolic link, not followed"));
  EXPECT_TRUE(stdfs::exists(d.path / "outside" / "scan_2024-05-03_12345-678_upper.stl"));
}

// Lines may end in CRLF, blank ones are dropped and white space around a path is trimmed, Unicode
// spaces included. A blank inside a path stays, as in "/p/b c.ply".
TEST(PathList, ReadsTheNotifyFormat) {
  TempDir d;
  const auto f = d.path / ".notify";
  struct Case {
    std::string body;
    std::vector<std::string> paths;
  } cases[] = {
      {"/p/a.stl\r\n\r\n   /p/b c.ply  \n\n", {"/p/a.stl", "/p/b c.ply"}},
      {"\xEF\xBB\xBF/p/a.stl\n", {"/p/a.stl"}},  // one BOM is skipped
      {"", {}},
      {"a.stl", {"a.stl"}},
      {"\xC2\xA0x\xE2\x80\x83\n", {"x"}},
  };
  for (const auto& c : cases) {
    touch(f, c.body);
    auto got = read_path_list(f);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.paths);
  }
  // The byte FF occurs nowhere in valid UTF-8. One bad line fails the whole list, so the good path
  // before it is not returned either.
  touch(f, "/p/a.stl\n/p/\xFF.stl\n");
  EXPECT_EQ(read_path_list(f).error(), "Error reading file stream did not contain valid UTF-8");
  // One byte over the limit is an error; the list is not cut short.
  touch(f, std::string(kMaxPathListBytes + 1, 'a'));
  EXPECT_TRUE(read_path_list(f).error().starts_with("Error reading file ")) << read_path_list(f).error();
  EXPECT_EQ(read_path_list(d.path / "missing").error(), "Failed to open file: No such file or directory (os error 2)");
  // A FIFO or a device never blocks the reader.
  const auto fifo = d.path / "fifo";
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_path_list(fifo).error(), "Failed to open file: not a regular file");
  // The message is the one about opening: the device is turned away by its type before any of its
  // endless bytes could reach the size limit.
  EXPECT_EQ(read_path_list("/dev/zero").error(), "Failed to open file: not a regular file");
}

TEST(RemoveFile, MissingIsSuccessAFolderIsNot) {
  TempDir d;
  EXPECT_TRUE(remove_file_if_exists(d.path / "missing"));
  touch(d.path / "f");
  EXPECT_TRUE(remove_file_if_exists(d.path / "f"));
  EXPECT_FALSE(stdfs::exists(d.path / "f"));
  stdfs::create_directory(d.path / "dir");
  EXPECT_EQ(remove_file_if_exists(d.path / "dir").error(), "Failed to delete file: Is a directory (os error 21)");
}

// Inside an open folder a name is never followed: the completion file a
// neighbour made a link is neither read through nor removed at its target,
// and a FIFO never blocks the reader.
TEST(InOpenFolder, NamesAreNeverFollowedOutOfTheFolder) {
  TempDir d;
  stdfs::create_directories(d.path / "folder");
  stdfs::create_directories(d.path / "outside");
  touch(d.path / "outside/list", "/etc/shadow\n");
  // One open folder serves all the rows, and each row plants its own .notify. The removal at the
  // end of a row clears the name for the next.
  auto dir = open_below_root(d.path, d.path / "folder", false);
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    // An ASSERT in here ends only this lambda; the row then goes on to its own checks.
    std::function<void(const stdfs::path&)> make;
    std::string read_error;  // empty: the list is read
  } cases[] = {
      {"regular file", [](const stdfs::path& p) { touch(p, "a.stl\n"); }, ""},
      {"link to a file outside",
       [&](const stdfs::path& p) { stdfs::create_symlink(d.path / "outside/list", p); },
       "Failed to open file: Too many levels of symbolic links (os error 40)"},
      {"FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Failed to open file: not a regular file"},
      {"missing", [](const stdfs::path&) {}, "Failed to open file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = d.path / "folder/.notify";
    c.make(at);
    auto got = read_path_list_at(*dir, ".notify");
    if (c.read_error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, std::vector<std::string>{"a.stl"});
    } else {
      EXPECT_EQ(got.error(), c.read_error);
    }
    // The link and the FIFO can be removed although they could not be read, and a missing name
    // counts as removed.
    EXPECT_TRUE(remove_file_if_exists_at(*dir, ".notify"));
    // Looks at the name itself. A plain exists would follow a link left behind and answer for its
    // target.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
    // Checked after the reading and the removal, so neither has changed the file that the link
    // pointed to.
    EXPECT_EQ(test_support::read_file(d.path / "outside/list"), "/etc/shadow\n");
  }
  stdfs::create_directory(d.path / "folder/dir");
  EXPECT_EQ(remove_file_if_exists_at(*dir, "dir").error(), "Failed to delete file: Is a directory (os error 21)");
}

// The open folder keeps its files whatever its name holds later: once the
// folder is moved and a link to another folder takes its name, the listing
// still shows the folder's own results.
TEST(InOpenFolder, ResultsAreListedFromTheFolderNotItsName) {
  TempDir d;
  stdfs::create_directories(d.path / "root/f");
  stdfs::create_directories(d.path / "outside");
  touch(d.path / "root/f/own.stl");
  touch(d.path / "outside/other.stl");
  // Opened before the swap: from here on the handle, not the name, says which folder is meant.
  auto dir = open_below_root(d.path / "root", d.path / "root/f", false);
  ASSERT_TRUE(dir);
  stdfs::rename(d.path / "root/f", d.path / "root/moved");
  stdfs::create_directory_symlink(d.path / "outside", d.path / "root/f");
  const auto p = project("A", "B", "C");
  // The entries come from the open folder, while the given path is only put in front of them.
  // Hence root/f/own.stl is expected although the file now lies in root/moved, and other.stl,
  // which root/f now leads to, is absent.
  EXPECT_EQ(collect_project_files_in(*dir, d.path / "root/f", p, {"stl"}),
            std::vector<std::string>{(d.path / "root/f/own.stl").native()});
  // The same twice: the listing starts from the first entry each time.
  EXPECT_EQ(collect_project_files_in(*dir, d.path / "root/f", p, {"stl"}).size(), 1u);
}

// Letter case is ignored on both sides: scan.PLY matches "ply" and link.stl matches "STL". A link
// to a regular file counts as a file, but a folder named x.stl does not.
TEST(Listing, MatchesVisibleRegularFilesByExtensionIgnoringCase) {
  TempDir d;
  touch(d.path / "scan.PLY");
  touch(d.path / ".hidden.stl");
  touch(d.path / "notes.txt");
  touch(d.path / "noext");
  touch(d.path / "a.");
  stdfs::create_directory(d.path / "x.stl");
  stdfs::create_symlink(d.path / "scan.PLY", d.path / "link.stl");
  auto names = list_matching_file_names(d.path, {"ply", "STL"}).value();
  // Folder entries come in no promised order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.stl", "scan.PLY"}));
  EXPECT_FALSE(list_matching_file_names(d.path / "missing", {"ply"}));

  auto p = project("A", "B", "c");
  // A file the project already lists is not a result, so only scan.PLY remains.
  p.files = {{"1", "link.stl"}};
  EXPECT_EQ(collect_project_files_in(d.path, p, {"ply", "stl"}),
            std::vector<std::string>{(d.path / "scan.PLY").native()});
}

// Both files on disk belong to the project, but only a.constructionInfo is skipped. abc.zip stays
// a target although it is there, as zip is not among the extensions passed in. Of the other names
// only new.ply is acceptable: the rest are hidden, empty, "..", or hold a slash, a colon or a NUL.
TEST(DownloadTargets, SkipPresentFilesAndRefuseUnsafeOrHiddenNames) {
  TempDir d;
  touch(d.path / "a.constructionInfo");
  touch(d.path / "abc.zip");
  auto p = project("A", "B", "c");
  p.files = {{"1", "a.constructionInfo"}, {"2", "abc.zip"},  {"3", ".notify"}, {"4", "../x.stl"},
             {"5", "a/b.stl"},            {"6", "c:d.stl"}, {"7", ".."},      {"8", ""},
             {"9", "new.ply"},            {"10", std::string("n\0.stl", 6)}};
  auto t = list_download_targets_in(d.path, p, {"ply", "stl", "dentalcad", "partialcad", "constructionInfo"});
  EXPECT_EQ(t, (std::vector<DownloadTarget>{{d.path / "abc.zip", "2"}, {d.path / "new.ply", "9"}}));
}

// Everything up to and including the stamp gives way to patient and case, and what follows it is
// kept: scan_<stamp>_upper.stl becomes Anna_Berg_Crown_12_upper.stl. With two stamps the cut comes
// after the last one, so only "_lower" survives. The leading blank in " Anna" is trimmed.
TEST(Rename, StampedNamesTakeThePatientAndCaseNeverOverwriting) {
  TempDir d;
  log::Capture cap;
  touch(d.path / "scan_2024-05-03_12345-678_upper.stl", "first");
  touch(d.path / "x_2024-05-03_12345-678_y_2024-05-04_00000-000_lower.stl", "two stamps");
  touch(d.path / "plain.stl");
  // The name that old_..._bite.stl would get is already taken, so both files must keep their names
  // and their contents.
  touch(d.path / "Anna_Berg_Crown_12_bite.stl", "existing");
  touch(d.path / "old_2024-05-03_12345-678_bite.stl", "would overwrite");
  touch(d.path / "arabic_\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-05-03_12345-678.ply");  // Nd digits
  rename_downloaded_files(d.path, project(" Anna", "Berg", "Crown 12"));
  EXPECT_EQ(test_support::read_file(d.path / "Anna_Berg_Crown_12_upper.stl"), "first");
  EXPECT_EQ(test_support::read_file(d.path / "Anna_Berg_Crown_12_lower.stl"), "two stamps");
  EXPECT_EQ(test_support::read_file(d.path / "Anna_Berg_Crown_12_bite.stl"), "existing");
  EXPECT_EQ(test_support::read_file(d.path / "old_2024-05-03_12345-678_bite.stl"), "would overwrite");
  // Nothing follows the stamp in this name, so only the extension is added to patient and case.
  EXPECT_TRUE(stdfs::exists(d.path / "Anna_Berg_Crown_12.ply"));
  EXPECT_TRUE(stdfs::exists(d.path / "plain.stl"));
  EXPECT_TRUE(cap.contains("Renamed 'scan_2024-05-03_12345-678_upper.stl' -> 'Anna_Berg_Crown_12_upper.stl'"));
  EXPECT_TRUE(cap.contains("Renamed file already exists, skipping: Anna_Berg_Crown_12_bite.stl"));

  log::Capture cap2;
  rename_downloaded_files(d.path / "missing", project("A", "B", "c"));
  EXPECT_TRUE(cap2.contains("Can't read project dir for rename: No such file or directory (os error 2)"));

  // A rename that fails is logged and the others still happen.
  TempDir e;
  // The old name has 23 + 200 + 4 = 227 bytes and can exist. The new one would have 60 for the
  // patient's first name, 5 for "_B_c_", then 200 and 4, so 269, which is over the usual limit of
  // 255.
  touch(e.path / ("a_2024-05-03_12345-678_" + std::string(200, 'x') + ".stl"));
  touch(e.path / "b_2024-05-03_12345-678_lower.stl");
  log::Capture cap3;
  rename_downloaded_files(e.path, project(std::string(60, 'A'), "B", "c"));
  EXPECT_TRUE(cap3.contains("Failed to rename 'a_2024-05-03_12345-678_" + std::string(200, 'x') +
                            ".stl': File name too long (os error 36)"));
  EXPECT_TRUE(stdfs::exists(e.path / (std::string(60, 'A') + "_B_c_lower.stl")));
}

// The part file's name holds a full stamp, so only its leading dot keeps it from being renamed
// under the download that is still writing it.
TEST(Rename, LeavesTheHiddenPartFilesOfARunningDownloadAlone) {
  TempDir d;
  touch(d.path / "scan_2024-05-03_12345-678_lower.stl");
  touch(d.path / ".scan_2024-05-03_12345-678_upper.stl.part-Ab12Cd", "partial");
  rename_downloaded_files(d.path, project("Anna", "Berg", "c"));
  EXPECT_TRUE(stdfs::exists(d.path / "Anna_Berg_c_lower.stl"));
  EXPECT_EQ(test_support::read_file(d.path / ".scan_2024-05-03_12345-678_upper.stl.part-Ab12Cd"), "partial");
  EXPECT_FALSE(stdfs::exists(d.path / "Anna_Berg_c_upper.stl.part-Ab12Cd"));
}

// File systems that refuse what network shares and FUSE file systems in the
// field refuse, put in under rename_no_replace.
int refuse_flags_einval(int, const char*, int, const char*, unsigned) {
  // Answers as a failing system call does, with -1 and the reason in errno, since the code chooses
  // its next way by that reason.
  errno = EINVAL;
  return -1;
}
int refuse_flags_enosys(int, const char*, int, const char*, unsigned) {
  errno = ENOSYS;
  return -1;
}
int refuse_links(int, const char*, int, const char*, int) {
  errno = EPERM;
  return -1;
}
// The old name cannot be removed once the link is made.
int refuse_unlink_of_stamped(int dir, const char* name, int flags) {
  // Only stamped names are refused. Removing the new link must still work, or the taking back
  // could not be tested.
  if (std::string_view(name).find("_2024-") != std::string_view::npos) {
    errno = EACCES;
    return -1;
  }
  return ::unlinkat(dir, name, flags);
}

// Puts a set of calls in place and restores the one that was there before, also when a failing
// ASSERT leaves the test early.
struct RenameCallsScope {
  detail::RenameCalls before;
  explicit RenameCallsScope(detail::RenameCalls calls) : before(detail::set_rename_calls_for_tests(calls)) {}
  ~RenameCallsScope() { detail::set_rename_calls_for_tests(before); }
};

// Counts log lines, not occurrences: a line holding the text twice adds one.
std::size_t count_containing(const log::Capture& cap, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : cap.lines()) n += l.message.find(text) != std::string::npos;
  return n;
}

// The rows take away one way after another. Without rename flags a hard link is made and the old
// name removed; without links too, the target name is reserved and then renamed over. None of
// these may replace an existing file.
TEST(Rename, WithoutRenameFlagsStillNeverReplacesAndTellsTheFormOncePerFolder) {
  const auto sys = detail::system_rename_calls();
  struct Case {
    const char* name;
    detail::RenameCalls calls;
    // The braces stand for the folder and are filled in further down, since its path is known only
    // once the row runs.
    std::string_view form;
  } cases[] = {
      {"flags refused with EINVAL",
       {refuse_flags_einval, sys.linkat, sys.unlinkat, sys.fstatat, sys.renameat, sys.openat},
       "Renaming in {} by a hard link, then removal of the old name"},
      {"no renameat2 (ENOSYS)", {refuse_flags_enosys, sys.linkat, sys.unlinkat, sys.fstatat, sys.renameat, sys.openat},
       "Renaming in {} by a hard link, then removal of the old name"},
      {"no hard links either", {refuse_flags_einval, refuse_links, sys.unlinkat, sys.fstatat, sys.renameat, sys.openat},
       "Renaming in {} by reserving the target name, then rename over the reservation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Three files need a new name, so a form logged per file would show up three times where one
    // line is expected.
    touch(d.path / "a_2024-05-03_12345-678_upper.stl", "upper");
    touch(d.path / "b_2024-05-03_12345-678_lower.stl", "lower");
    touch(d.path / "c_2024-05-03_12345-678_bite.stl", "would replace");
    touch(d.path / "Anna_Berg_c_bite.stl", "existing");
    log::Capture cap;
    {
      RenameCallsScope scope(c.calls);
      rename_downloaded_files(d.path, project("Anna", "Berg", "c"));
    }
    EXPECT_EQ(test_support::read_file(d.path / "Anna_Berg_c_upper.stl"), "upper");
    EXPECT_EQ(test_support::read_file(d.path / "Anna_Berg_c_lower.stl"), "lower");
    // After the hard link the file has two names for a moment; the old one must be gone at the
    // end.
    EXPECT_FALSE(stdfs::exists(d.path / "a_2024-05-03_12345-678_upper.stl"));
    EXPECT_EQ(test_support::read_file(d.path / "Anna_Berg_c_bite.stl"), "existing");
    EXPECT_EQ(test_support::read_file(d.path / "c_2024-05-03_12345-678_bite.stl"), "would replace");
    EXPECT_TRUE(cap.contains("Renamed file already exists, skipping: Anna_Berg_c_bite.stl"));
    std::string form(c.form);
    form.replace(form.find("{}"), 2, debug_path(d.path));
    EXPECT_EQ(count_containing(cap, "Renaming in "), 1u);
    EXPECT_TRUE(cap.contains(form)) << form;
    // A refusal with another way left is no error, and neither is a name already taken.
    for (const auto& l : cap.lines()) EXPECT_NE(l.level, log::Level::Error) << l.message;
  }

  // A link whose old name cannot be removed is taken back: one name stays.
  TempDir e;
  touch(e.path / "a_2024-05-03_12345-678_upper.stl", "upper");
  log::Capture cap;
  {
    // The link succeeds, then removing the stamped name fails with EACCES. The new name is taken
    // away again, and the log gives the reason for that first failure.
    RenameCallsScope scope(
        {refuse_flags_einval, sys.linkat, refuse_unlink_of_stamped, sys.fstatat, sys.renameat, sys.openat});
    rename_downloaded_files(e.path, project("Anna", "Berg", "c"));
  }
  EXPECT_TRUE(stdfs::exists(e.path / "a_2024-05-03_12345-678_upper.stl"));
  EXPECT_FALSE(stdfs::exists(e.path / "Anna_Berg_c_upper.stl"));
  EXPECT_TRUE(cap.contains("Failed to rename 'a_2024-05-03_12345-678_upper.stl': Permission denied (os error 13)"));
}

// vfat as a FUSE mount: no rename flags (EINVAL), no hard links (EPERM),
// names that ignore case.
struct VfatMount {
  stdfs::path image, path;
  // Also serves as the flag for the destructor, which unmounts only when this is empty.
  std::string unavailable;  // why no mount was made
  explicit VfatMount(const stdfs::path& base) : image(base / "fat.img"), path(base / "fat") {
    stdfs::create_directories(path);
    if (!stdfs::exists("/dev/fuse")) {
      unavailable = "no /dev/fuse";
      return;
    }
    // The paths stand in single quotes for the shell, so the base folder's path must not contain
    // one.
    const auto r = test_support::run_shell("truncate -s 16M '" + image.native() + "' && mkfs.vfat '" +
                                           image.native() + "' >/dev/null && fusefat -o rw+ '" + image.native() +
                                           "' '" + path.native() + "' >/dev/null 2>&1");
    if (r.status != 0) unavailable = "mkfs.vfat or fusefat failed: " + r.out;
  }
  ~VfatMount() {
    if (unavailable.empty()) (void)test_support::run_shell("fusermount3 -u '" + path.native() + "' 2>&1");
  }
};

// The same refusals on any file system, for where FUSE is missing: the
// exclusive create refuses a name any case variant of which is there.
int openat_ignoring_case(int dir, const char* name, int flags, mode_t mode) {
  // Only exclusive creation is checked for case variants; other opens go straight through.
  if (flags & O_EXCL) {
    const stdfs::path p = name;
    // The name may carry folders of its own. A bare name has no parent, and "." then means the
    // folder given by the descriptor.
    const stdfs::path parent = p.has_parent_path() ? p.parent_path() : stdfs::path(".");
    const int listing = ::openat(dir, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The directory stream takes over the descriptor, so closing the stream closes both.
    if (DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr) {
      bool taken = false;
      while (dirent* e = ::readdir(d)) taken = taken || ::strcasecmp(e->d_name, p.filename().c_str()) == 0;
      ::closedir(d);
      if (taken) {
        errno = EEXIST;
        return -1;
      }
    }
  }
  return ::openat(dir, name, flags, mode);
}

// Another program that creates the target (exclusively, as a careful one
// does) just before the rename: it must find the name taken.
std::vector<int> g_competitor_errors;
int renameat_after_competitor(int from_dir, const char* from, int to_dir, const char* to) {
  // Exclusive creation fails with EEXIST when the name is reserved. The outcome is recorded, with
  // 0 meaning the name was still free, and the real rename follows in either case.
  const int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  g_competitor_errors.push_back(fd < 0 ? errno : 0);
  if (fd >= 0) {
    (void)::write(fd, "competitor", 10);
    ::close(fd);
  }
  return ::renameat(from_dir, from, to_dir, to);
}

// Without rename flags and hard links the target name is reserved first:
// a case variant counts as taken, and a failed rename leaves no reservation.
TEST(Rename, OnVfatCaseVariantsAreTakenAndNoReservationIsLeft) {
  TempDir base;
  // Declared after the temporary folder and so destroyed before it: the mount must be gone before
  // the folder beneath it is removed.
  VfatMount vfat(base.path);
  const auto sys = detail::system_rename_calls();
  struct Where {
    const char* name;
    stdfs::path folder;
    // Without a value the real system calls are used.
    std::optional<detail::RenameCalls> calls;
  } wheres[] = {
      {"a vfat FUSE mount", vfat.path, std::nullopt},
      {"refusals put in", base.path / "plain",
       detail::RenameCalls{refuse_flags_einval, refuse_links, sys.unlinkat, sys.fstatat, renameat_after_competitor,
                           openat_ignoring_case}},
  };
  stdfs::create_directories(base.path / "plain");
  for (const auto& w : wheres) {
    SCOPED_TRACE(w.name);
    // Passes over only this row; the one with refusals put in runs on any machine.
    if (!w.calls && !vfat.unavailable.empty()) continue;
    // Lives to the end of the row, so the direct calls to rename_no_replace below meet the same
    // refusals as the renaming.
    std::optional<RenameCallsScope> scope;
    if (w.calls) scope.emplace(*w.calls);
    const auto& f = w.folder;
    touch(f / "a_2024-05-03_12345-678_upper.stl", "upper");
    touch(f / "b_2024-05-03_12345-678_bite.stl", "bite");
    // Differs from the name the bite file would get only in letter case, so that file must keep
    // its stamped name.
    touch(f / "ANNA_BERG_C_BITE.STL", "existing");
    log::Capture cap;
    rename_downloaded_files(f, project("Anna", "Berg", "c"));
    EXPECT_EQ(test_support::read_file(f / "Anna_Berg_c_upper.stl"), "upper");
    EXPECT_EQ(test_support::read_file(f / "b_2024-05-03_12345-678_bite.stl"), "bite");
    EXPECT_TRUE(cap.contains("Renamed file already exists, skipping: Anna_Berg_c_bite.stl"));
    EXPECT_TRUE(cap.contains("Renaming in " + debug_path(f) +
                             " by reserving the target name, then rename over the reservation"));
    // A case variant of the old name itself is taken too.
    EXPECT_EQ(rename_no_replace(AT_FDCWD, (f / "Anna_Berg_c_upper.stl").c_str(), AT_FDCWD,
                                (f / "anna_berg_c_upper.stl").c_str()),
              std::unexpected(EEXIST));
    // A rename that fails takes its reservation back.
    EXPECT_EQ(rename_no_replace(AT_FDCWD, (f / "gone.stl").c_str(), AT_FDCWD, (f / "new.stl").c_str()),
              std::unexpected(ENOENT));
    // The complete listing shows that neither new.stl nor any other reservation was left behind.
    // Sorting goes by byte value, which puts "ANNA" before "Anna".
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(f)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ANNA_BERG_C_BITE.STL", "Anna_Berg_c_upper.stl",
                                               "b_2024-05-03_12345-678_bite.stl"}));
    EXPECT_EQ(test_support::read_file(f / "ANNA_BERG_C_BITE.STL"), "existing");
    if (w.calls) {
      // Two renames got past the reservation, that of the upper scan and that of the missing
      // gone.stl, and both times the competitor found the name taken. The two case variants were
      // stopped earlier, at the reservation.
      EXPECT_EQ(g_competitor_errors, std::vector<int>({EEXIST, EEXIST}));
    }
  }
  // Reported only at the end, after the other row has had its checks.
  if (!vfat.unavailable.empty())
    GTEST_SKIP() << "vfat over FUSE is not available here (" << vfat.unavailable << "); tried with refusals put in";
}

// Trimming comes first, then folding, then the removal of leading dots. So "  .x" loses its blanks
// and then its dot and gives x, while ". x" folds to "._x" and keeps the underscore as "_x". Text
// made only of dots or blanks ends up empty, which the caller has to handle. A dot at the end and
// letters beyond ASCII stay.
TEST(Sanitize, TrimsFoldsForbiddenAndControlRunsAndNeverLeadsWithADot) {
  using namespace std::string_literals;
  struct Case {
    std::string text, want;
  } cases[] = {
      {"  a/b  c<>:|?*\"\\d \t", "a_b_c_d"},
      {"Crown 12", "Crown_12"},
      {"Nul\0tail"s, "Nul_tail"},
      {"a\x01\x1f\x7f" "b", "a_b"},
      {"c1\u0085\u009fz", "c1_z"},  // C1 controls; U+0085 is white space too
      {"tab\tin", "tab_in"},
      {".hidden", "hidden"},
      {"...x.y", "x.y"},
      {". x", "_x"},
      {"  .x", "x"},
      {".", ""},
      {"..", ""},
      {"....", ""},
      {"   ", ""},
      {"", ""},
      {"a.", "a."},
      {"Åse Ødegård", "Åse_Ødegård"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.text), c.want) << c.text;
}

// The names the renaming makes stay whole and visible; with nothing to name
// by, a file keeps its stamped name.
TEST(Rename, NamesFromHostilePatientFieldsStayWholeAndVisible) {
  using namespace std::string_literals;
  // The fields are cleaned one by one and joined with underscores. One that is not empty is enough
  // for a new name: two empty names and "c" give "__c_upper.stl". When all three come out empty,
  // the stamped name stays.
  struct Case {
    model::Project p;
    std::string want;
  } cases[] = {
      {project("Nul\0tail"s, "Berg", "Crown 12"), "Nul_tail_Berg_Crown_12_upper.stl"},
      {project(".hidden", "Berg", "Crown 12"), "hidden_Berg_Crown_12_upper.stl"},
      {project("..", "\t ", "."), "scan_2024-05-03_12345-678_upper.stl"},
      {project(" ", "", "..."), "scan_2024-05-03_12345-678_upper.stl"},
      {project("", "", "c"), "__c_upper.stl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir d;
    touch(d.path / "scan_2024-05-03_12345-678_upper.stl", "upper");
    rename_downloaded_files(d.path, c.p);
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(d.path)) names.push_back(e.path().filename());
    // Comparing the whole listing shows the new name and also that the old one is gone.
    EXPECT_EQ(names, std::vector<std::string>{c.want});
  }
}

// The word must match in full, so a leading blank is enough to fail, and a missing value is not a
// manufacturer.
TEST(Manufacturer, AnyLetterCaseButNothingAround) {
  EXPECT_TRUE(is_manufacturer("MaNuFaCtUrEr"));
  EXPECT_FALSE(is_manufacturer(" manufacturer"));
  EXPECT_FALSE(is_manufacturer(std::nullopt));
}

}  // namespace
}  // namespace pellam::project_fs
