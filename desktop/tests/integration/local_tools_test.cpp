// The scan and design flows against real parts: python3 scripts as scanner
// and CAD programs, real inotify, the offline store's SQLite file read back
// with the sqlite3 shell, and xmllint on the written dental-project file.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <map>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command/bodies.hpp"
#include "integration/integration.hpp"
#include "offline/test_support.hpp"
#include "support/fuse_mount.hpp"
#include "support/start_state.hpp"
#include "tools_fixture.hpp"

namespace pellam::integration {
namespace {

using namespace testing;
using test_support::run_shell;
using test_support::shell_quote;

// Offline flows: the offline store is open and managed.
struct LocalTools : ToolsTest {
  // Tests change and inspect the database through this object, while the flows reach it through
  // the pool managed by the app.
  offline::testing::Store store = offline::testing::Store::open();

  void SetUp() override {
    // The base fixture has to be set up first, since the pool is then handed to its app.
    ToolsTest::SetUp();
    app->manage(std::make_shared<offline::DbPool>(store.pool));
  }

  // Adding the same id twice is harmless, because the insert ignores an existing row. The row
  // starts in state 1, so a later 3 or 4 shows that a flow moved it.
  void add_offline_project(const std::string& id) {
    ASSERT_EQ(store
                  .sql("INSERT OR IGNORE INTO project (project_id, case_number, notes, patient_first_name, "
                       "patient_last_name, state) VALUES ('" + id + "', '', '', '', '', 1)")
                  .status,
              0);
  }
  // Gives only the query's output: columns are parted by "|" and each row ends in a newline. The
  // status is dropped, so a failing query shows up as unexpected text.
  std::string sql(const std::string& q) { return store.sql(q).out; }
  std::vector<RecordingApp::Event> synced() const { return app->events(); }

  // Two desktop scans of project p1 waiting on its folder; their scanner
  // programs are gone, so only a completion file ends them.
  std::pair<std::future<std::expected<void, std::string>>, std::future<std::expected<void, std::string>>>
  two_waiting_scans() {
    add_offline_project("p1");
    ::setenv("FAKE_MODE", "never", 1);
    std::vector<int> scanners;
    auto start = [&] {
      // The scan blocks until its completion file comes, so it needs a thread of its own.
      auto scan = std::async(std::launch::async, [this] { return scan::run_scan(app, msg()); });
      // The fake scanner's record is the sign that the scan has got as far as starting its
      // program. The wait gives up after 500 × 20 ms, or 10 seconds.
      for (int i = 0; i < 500 && !stdfs::exists(record); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(stdfs::exists(record));
      if (stdfs::exists(record)) scanners.push_back(recorded()["pid"].get<int>());
      // Both scanners write the same record. Without this removal the second start would find the
      // first one's record and return before its own scanner ran.
      stdfs::remove(record);
      return scan;
    };
    auto first = start();
    auto second = start();
    // The scans outlive their scanner programs: they go on waiting for a completion file, which is
    // what the callers rely on.
    for (int pid : scanners) ::kill(pid, SIGKILL);
    return {std::move(first), std::move(second)};
  }
};

TEST_F(LocalTools, DesktopScanOfflineQueuesTheResultsWithTheStateAndTellsThePage) {
  add_offline_project("p1");
  log::Capture cap;
  auto m = msg("Intraoral Scanner");  // more words: a desktop scan
  m.color = "red";
  // The address is set on purpose although the expected arguments have no --device: a desktop scan
  // leaves it out.
  m.deviceAddress = "10.0.0.1";
  auto r = scan::run_scan(app, m);
  ASSERT_TRUE(r) << r.error();

  const auto f = folder();
  // The dental-project file repeats its folder's name, so a folder X holds X/X.dentalProject.
  const std::string dp = (f / (f.filename().native() + ".dentalProject")).native();
  const auto rec = recorded();
  EXPECT_EQ(rec["argv"], nlohmann::json({"--cloud", dp, "--project-color=red"}));
  // The scanner is started in its own program's folder, not in the project folder or the caller's
  // directory.
  EXPECT_EQ(rec["cwd"], (tmp.path / "bin").native());
  EXPECT_EQ(rec["fd1"], "/dev/null");
  EXPECT_LE(rec["fds"].back().get<int>(), 3);  // 0-2 and the listing's own
  // xmllint ends with status 0 only if it can parse the file, so this checks the XML with a parser
  // independent of the code that wrote it.
  EXPECT_EQ(run_shell("xmllint --noout " + shell_quote(dp) + " 2>&1").status, 0);

  EXPECT_EQ(sql("SELECT action, payload, status FROM sync_queue WHERE project_id='p1' AND action='upload_scan_files'"),
            "upload_scan_files|[\"" + (f / "a.stl").native() + "\"]|pending\n");
  // The row was inserted with state 1; queueing the results and moving the state belong to the
  // same successful scan.
  EXPECT_EQ(sql("SELECT state FROM project WHERE project_id='p1'"), "3\n");
  ASSERT_EQ(synced().size(), 1u);
  EXPECT_EQ(synced()[0].name, "project_synced");
  EXPECT_EQ(synced()[0].payload.dump(), "\"p1\"");
  EXPECT_TRUE(cap.contains("Checking online status before upload: Some(false)"));
  EXPECT_TRUE(cap.contains("Launching desktop scanner: " + s.scannerAppPath + " --cloud " + dp + " --project-color=red"));
  EXPECT_TRUE(cap.contains("Scan completed successfully for project: p1"));
  // The completion file has been used up, so it cannot end a later scan of the same folder.
  EXPECT_FALSE(stdfs::exists(f / ".notify"));
}

TEST_F(LocalTools, ScanFailuresSendNoEventAndQueueNothing) {
  struct Case {
    const char* mode;
    // Without a row in the store even a scan whose scanner finishes normally has to fail, as there
    // is no project to queue the results for.
    bool in_store;
    bool stale_notify_is_a_folder;
    std::string error_prefix;
  } cases[] = {
      {"rename", false, false, "Project not found: p1"},
      {"not_regular", true, false, "Scan result is not a regular file: \""},
      {"nul_in_line", true, false, "Scan result is not a regular file: \""},
      {"rmfolder", true, false, "File watcher stopped unexpectedly"},
      {"rename", true, true, "Failed to delete file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("FAKE_MODE", c.mode, 1);
    // The record of the previous case would otherwise pass for a start of this one's scanner.
    stdfs::remove(record);
    // Emptying the table gives each case a known start: no project unless the case asks for one,
    // and no state 3 left from earlier.
    ASSERT_EQ(store.sql("DELETE FROM project").status, 0);
    if (c.in_store) add_offline_project("p1");
    // A directory under the completion file's name cannot be deleted as a file, which gives "Is a
    // directory". This case stands last, so the directory cannot disturb another one.
    if (c.stale_notify_is_a_folder) stdfs::create_directories(folder() / ".notify");
    auto r = scan::run_scan(app, msg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    // The scanner starts only once the stale completion file is gone.
    EXPECT_EQ(stdfs::exists(record), !c.stale_notify_is_a_folder);
    // A failure must leave no half-done result: no queued upload, no moved state and no event.
    EXPECT_EQ(sql("SELECT count(*) FROM sync_queue WHERE action='upload_scan_files'"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM project WHERE state=3"), "0\n");
    EXPECT_TRUE(synced().empty());
  }
}

TEST_F(LocalTools, RefusedResultListIsKeptAndEveryRefusedLineNamed) {
  add_offline_project("p1");
  ::setenv("FAKE_MODE", "missing_result", 1);
  auto r = scan::run_scan(app, msg());
  ASSERT_FALSE(r);
  const auto f = folder();
  // The list names three files and only a.stl is acceptable. The error lists both of the others,
  // so the check goes on after the first bad line.
  EXPECT_EQ(r.error(), "Scan result is not a regular file: \"" + (f / "later.stl").native() + "\", \"" +
                           (f / "d.stl").native() + "\"");
  // The whole list is kept, the good line included, so nothing the scanner reported is lost.
  EXPECT_EQ(test_support::read_file(f / ".notify.refused"), "a.stl\nlater.stl\nd.stl\n");
  EXPECT_FALSE(stdfs::exists(f / ".notify"));
  // A claimed list carries a name starting with ".notify."; apart from the refused one, none may
  // remain.
  for (const auto& e : stdfs::directory_iterator(f)) {
    if (e.path().filename() == ".notify.refused") continue;
    EXPECT_FALSE(e.path().filename().native().starts_with(".notify.")) << e.path();
  }
  // One bad line refuses the whole list, so a.stl is not queued on its own.
  EXPECT_EQ(sql("SELECT count(*) FROM sync_queue"), "0\n");
  EXPECT_TRUE(synced().empty());
}

// A completion file that cannot be used goes back as .notify.refused, which
// no watcher takes, never over an earlier one and never touching a newer
// .notify.
TEST(ScanResults, PutBackGoesWhereNoScanTakesItAndReplacesNothing) {
  struct Case {
    const char* name;
    std::string list;
  } cases[] = {{"a line not written yet", "later.stl\n"}, {"a list that is not UTF-8", "a\xFF.stl\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir d{"pellam-results"};
    // The test plays a scan that has already claimed its list under .notify.1.1, while a newer
    // completion file and possibly an older refused list lie beside it.
    const auto claimed = d.path / ".notify.1.1", completion = d.path / ".notify", refused = d.path / ".notify.refused";
    auto dir = project_fs::open_below_root(d.path, d.path, false);
    ASSERT_TRUE(dir);
    std::ofstream(claimed) << c.list;
    // This newer file lies there during both reads and has to survive them unchanged, because it
    // may belong to another waiting scan.
    std::ofstream(completion) << "newer.stl\n";
    // The first refusal finds .notify.refused free, so the claimed file moves there and its old
    // name disappears.
    auto alone = scan::detail::read_results(*dir, ".notify.1.1", d.path);
    ASSERT_FALSE(alone);
    EXPECT_EQ(test_support::read_file(refused), c.list);
    EXPECT_EQ(test_support::read_file(completion), "newer.stl\n");
    EXPECT_FALSE(stdfs::exists(claimed));

    // The second refusal finds the name taken. The earlier list must win, so this one stays under
    // its claimed name and the log says where it was kept.
    std::ofstream(claimed) << "second\n";
    log::Capture cap;
    auto again = scan::detail::read_results(*dir, ".notify.1.1", d.path);
    ASSERT_FALSE(again);
    EXPECT_EQ(test_support::read_file(refused), c.list);
    EXPECT_EQ(test_support::read_file(claimed), "second\n");
    EXPECT_TRUE(cap.contains("Completion file kept as \"" + claimed.native() + "\": File exists (os error 17)"));
  }
  // An accepted list is removed and gives its paths.
  test_support::TempDir d{"pellam-results"};
  // Here the named file exists before the list is read; that alone separates this accepted list
  // from the refused ones above.
  std::ofstream(d.path / "a.stl") << "solid";
  std::ofstream(d.path / ".notify.1.2") << "a.stl\n";
  auto dir = project_fs::open_below_root(d.path, d.path, false);
  ASSERT_TRUE(dir);
  auto ok = scan::detail::read_results(*dir, ".notify.1.2", d.path);
  ASSERT_TRUE(ok) << ok.error();
  // The relative line a.stl comes back as a full path below the project folder.
  EXPECT_EQ(*ok, std::vector<std::string>{(d.path / "a.stl").native()});
  EXPECT_FALSE(stdfs::exists(d.path / ".notify.1.2"));
  EXPECT_FALSE(stdfs::exists(d.path / ".notify"));
}

TEST_F(LocalTools, RelativeResultLinesAreTakenAgainstTheProjectFolder) {
  add_offline_project("p1");
  ::setenv("FAKE_MODE", "relative", 1);
  // The list holds a bare a.stl, yet the queued payload must have the full path, since the upload
  // later has no project folder to resolve it against in that row.
  ASSERT_TRUE(scan::run_scan(app, msg()));
  EXPECT_EQ(sql("SELECT payload FROM sync_queue WHERE action='upload_scan_files'"),
            "[\"" + (folder() / "a.stl").native() + "\"]\n");
}

// Two desktop scans wait on one folder: each completion file goes to exactly
// one of them, and the second result joins the first in the queued row.
TEST_F(LocalTools, TwoScansOfOneFolderEachTakeOneCompletionFile) {
  auto [first, second] = two_waiting_scans();

  const auto f = folder();
  // The result file is written first and the list is then renamed into place. A waiting scan
  // reacts to the rename, so by that moment both the list and the file it names are complete.
  auto complete = [&](const std::string& name) {
    std::ofstream(f / name) << "solid";
    std::ofstream(f / "notify.tmp") << name << "\n";
    stdfs::rename(f / "notify.tmp", f / ".notify");
  };
  auto ready = [](auto& fut, auto wait) { return fut.wait_for(wait) == std::future_status::ready; };
  complete("a.stl");
  // One of them takes it; the other goes on waiting.
  for (int i = 0; i < 100 && !ready(first, 0ms) && !ready(second, 0ms); ++i) std::this_thread::sleep_for(50ms);
  // Exactly one scan may be finished, whichever it is. The second gets a further 300 ms, so that
  // one file wrongly ending both scans would still be noticed.
  ASSERT_NE(ready(first, 0ms), ready(second, 300ms));
  EXPECT_EQ(synced().size(), 1u);
  // Sent only after the first list has been taken; renaming it earlier could replace that list
  // before a scan had claimed it.
  complete("b.stl");
  auto r1 = first.get(), r2 = second.get();
  ASSERT_TRUE(r1) << r1.error();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(synced().size(), 2u);
  // There is a single row with both paths: the second result is appended to the pending upload and
  // does not replace it or add another row.
  EXPECT_EQ(sql("SELECT payload, status FROM sync_queue WHERE action='upload_scan_files'"),
            "[\"" + (f / "a.stl").native() + "\",\"" + (f / "b.stl").native() + "\"]|pending\n");
  // Nothing claimed is left behind.
  for (const auto& e : stdfs::directory_iterator(f))
    EXPECT_FALSE(e.path().filename().native().starts_with(".notify")) << e.path();
}

// Two desktop scans wait on one folder and a list naming a missing file
// comes: the scan that takes it fails, the other goes on waiting for its own.
TEST_F(LocalTools, RefusedCompletionFileFailsOneScanOnly) {
  auto [first, second] = two_waiting_scans();

  const auto f = folder();
  // Takes the raw list and creates none of the files it names, so a caller can announce a file
  // that is missing.
  auto complete = [&](const std::string& list) {
    std::ofstream(f / "notify.tmp") << list;
    stdfs::rename(f / "notify.tmp", f / ".notify");
  };
  auto ready = [](auto& fut, auto wait) { return fut.wait_for(wait) == std::future_status::ready; };
  complete("missing.stl\n");
  for (int i = 0; i < 100 && !ready(first, 0ms) && !ready(second, 0ms); ++i) std::this_thread::sleep_for(50ms);
  // Which scan claims the list is up to chance, so the roles are given out by looking at who has
  // finished. The assertion after this catches the case where neither has.
  auto& refused_one = ready(first, 0ms) ? first : second;
  auto& waiting = ready(first, 0ms) ? second : first;
  ASSERT_TRUE(ready(refused_one, 0ms));
  // The put-back must not reach the other one.
  EXPECT_FALSE(ready(waiting, 1s));
  auto r1 = refused_one.get();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().starts_with("Scan result is not a regular file: ")) << r1.error();
  // The file has to exist before its list appears, or the second scan would be refused as well.
  std::ofstream(f / "b.stl") << "solid";
  complete("b.stl\n");
  auto r2 = waiting.get();
  ASSERT_TRUE(r2) << r2.error();
  // Only the accepted list reached the queue; the refused one left no trace there.
  EXPECT_EQ(sql("SELECT payload FROM sync_queue WHERE action='upload_scan_files'"),
            "[\"" + (f / "b.stl").native() + "\"]\n");
  EXPECT_EQ(test_support::read_file(f / ".notify.refused"), "missing.stl\n");
}

// A neighbour on the shared projects folder exchanges the project folder
// with a link to a folder outside the root (renameat2 RENAME_EXCHANGE) in a
// tight loop while the flows run.
class FolderSwapper {
 public:
  // The thread is started in the body, after the paths and the stop flag have been initialised,
  // because it uses them at once. RENAME_EXCHANGE swaps the two names in one step, so neither is
  // ever missing in between.
  FolderSwapper(stdfs::path folder, stdfs::path link) : folder_(std::move(folder)), link_(std::move(link)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed))
        (void)::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    });
  }
  // Stops, and leaves the folder under its own name again.
  ~FolderSwapper() {
    stop_ = true;
    // After the join nothing else swaps the names, so the test for a link below gives a lasting
    // answer. An odd number of swaps leaves the link under the folder's name, and one more puts it
    // right.
    thread_.join();
    if (stdfs::is_symlink(folder_)) (void)::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  }

 private:
  stdfs::path folder_, link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every entry below `root` with its content ("<dir>" for a folder, the
// target for a link).
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).native();
    // Links are sorted out first, because is_directory follows a link and would report one to a
    // folder as a folder.
    if (e.is_symlink())
      out[rel] = "-> " + stdfs::read_symlink(e.path()).native();
    else if (e.is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = test_support::read_file(e.path());
  }
  return out;
}

TEST_F(LocalTools, FlowsNeverWriteOrRemoveThroughALinkSwappedInForTheFolder) {
  add_offline_project("p1");
  const auto f = folder();
  const std::string name = f.filename().native();
  stdfs::create_directories(f);
  // What a flow would touch there, had it followed the link.
  const auto outside = tmp.path / "outside";
  stdfs::create_directories(outside);
  // These are the names the flows write, claim or delete. Each holds text of its own, so
  // replacing, removing or cutting one short changes the snapshot.
  for (const std::string& n : {name + ".dentalProject", std::string(".notify"), std::string(".notify.refused"),
                               std::string("a.stl"), std::string("b.stl")})
    std::ofstream(outside / n) << "outside's own " << n << "\n";
  const auto before = snapshot(outside);
  // The link lies beside the project folder, in the same parent, so that the two can be exchanged
  // by a rename within one file system.
  stdfs::create_directory_symlink(outside, f.parent_path() / "swap");

  const FlowRun cases[] = {
      {"scan", "pinned", [&] { return scan::run_scan(app, msg()); }},
      {"design", "exit0", [&] { return design::design(app, design_msg()); }},
  };
  // The only failure allowed during the race: the folder's name was a link at the moment it was
  // checked.
  const std::string refused =
      "Error creating directory \"" + f.native() + "\": \"" + f.native() + "\" is a symbolic link, not followed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("FAKE_MODE", c.mode, 1);
    {
      // The inner block ends the swapping before anything is checked. The folder then has its own
      // name again, and the checks below read the real one.
      FolderSwapper swapper(f, f.parent_path() / "swap");
      // Whether a round meets the link is a matter of timing, so each flow gets twelve tries, and
      // both refusal and success are accepted.
      for (int round = 0; round < 12; ++round) {
        auto r = c.run();
        // The check met the link, or the flow ran in the folder it opened.
        if (!r) {
          EXPECT_EQ(r.error(), refused);
        }
      }
    }
    // This is the actual guarantee, and it has to hold however the rounds turned out.
    EXPECT_EQ(snapshot(outside), before);
    // Whatever the rounds left is whole and inside: the file is the
    // project's, and no temporary or claimed file stayed behind.
    if (stdfs::exists(f / (name + ".dentalProject"))) {
      EXPECT_NE(test_support::read_file(f / (name + ".dentalProject")).find("<ProjectId>p1</ProjectId>"),
                std::string::npos);
    }
    for (const auto& e : stdfs::directory_iterator(f)) {
      const std::string n = e.path().filename().native();
      // A name ending in .tmp is an unfinished write and one starting with .notify. is a claimed
      // list; either would mean that a flow left its work half done.
      EXPECT_FALSE(n.ends_with(".tmp") || (n.starts_with(".notify.") && n != ".notify.refused")) << n;
    }
  }
}

// On a share without rename flags (bindfs, as NFS and CIFS) the flows work
// in their open folder as on a local disk: the dental-project file goes
// into place, the completion file is claimed, and a refused one is put back.
TEST_F(LocalTools, FlowsWorkOnAShareWithoutRenameFlags) {
  test_support::FuseMount mount(tmp.path / "backing", tmp.path / "share");
  if (!mount.unavailable.empty())
    GTEST_SKIP() << "FUSE is not available here (" << mount.unavailable << ")";
  // The projects path has to change before folder() is asked for the path below; otherwise the
  // checks would look on the local disk.
  s.projectsPath = (mount.path / "projects").string();
  save();
  add_offline_project("p1");
  const auto f = folder();

  ::setenv("FAKE_MODE", "rename", 1);
  auto scanned = scan::run_scan(app, msg());
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(sql("SELECT payload FROM sync_queue WHERE action='upload_scan_files'"),
            "[\"" + (f / "a.stl").native() + "\"]\n");

  ::setenv("FAKE_MODE", "missing_result", 1);
  // The same folder is used again, so this also shows that the first scan left nothing that ends
  // or blocks the next one.
  auto refused = scan::run_scan(app, msg());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Scan result is not a regular file: ")) << refused.error();
  EXPECT_EQ(test_support::read_file(f / ".notify.refused"), "a.stl\nlater.stl\nd.stl\n");

  ::setenv("FAKE_MODE", "exit0", 1);
  auto m = msg();
  m.appType = "dental_cad_app";
  auto designed = design::design(app, m);
  ASSERT_TRUE(designed) << designed.error();
  EXPECT_EQ(run_shell("xmllint --noout " + shell_quote(dental_project()) + " 2>&1").status, 0);
  for (const auto& e : stdfs::directory_iterator(f)) {
    const std::string n = e.path().filename().native();
    // Without rename flags the steps have to be done in another way, and that way must clear up
    // its temporary names too.
    EXPECT_FALSE(n.ends_with(".tmp") || (n.starts_with(".notify.") && n != ".notify.refused")) << n;
  }
}

TEST_F(LocalTools, IntraoralScanIsExclusiveAndCancelledWithinAStep) {
  ::setenv("FAKE_MODE", "never", 1);
  // The mixed spelling still selects the intraoral scanner, so the letter case of the device does
  // not count.
  auto m = msg("intraORAL");
  m.scannerDisplay = "case_name";
  m.deviceAddress = "10.0.0.1";
  m.project.project_type = model::Prosthetic{3, 0, std::nullopt, std::nullopt};
  log::Capture cap;
  // The task uses m by reference, so the message must stay unchanged until the first scan has
  // ended.
  auto first = std::async(std::launch::async, [&] { return scan::run_scan(app, m); });
  for (int i = 0; i < 500 && !stdfs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  // From here on the first scan is known to be running, so the second call below meets it and not
  // an empty table.
  ASSERT_TRUE(stdfs::exists(record));
  const auto rec = recorded();
  const std::string dp = rec["argv"][1];
  EXPECT_EQ(rec["argv"], nlohmann::json({"--cloud", dp, "--project-title=Crown 12", "--device=10.0.0.1",
                                         "--case-mode=mouth"}));

  // The refusal comes at once; the call does not queue up behind the running scan.
  auto second = scan::run_scan(app, m);
  EXPECT_EQ(second.error(), "Scan already in progress for this project");
  scan::cancel_scan("p1");
  // A repeated cancel must be harmless, whether or not the first one has been acted on yet.
  scan::cancel_scan("p1");
  auto r = first.get();
  EXPECT_EQ(r.error(), "Scan was cancelled");
  // The scanner is never stopped by a cancel; the test ends its own.
  EXPECT_EQ(::kill(rec["pid"].get<int>(), 0), 0);
  ::kill(rec["pid"].get<int>(), SIGKILL);
  EXPECT_TRUE(cap.contains("Launching intraoral scanner via launcher: " + s.ioscannerAppPath +
                           " with parameters [\"--cloud\", \"" + dp +
                           "\", \"--project-title=Crown 12\", \"--device=10.0.0.1\", \"--case-mode=mouth\"]"));
  EXPECT_TRUE(has_record(cap, log::Level::Info, scan::kLogTarget, "Cancel signal sent for project: p1"));
  EXPECT_TRUE(cap.contains("Scan cancelled for project: p1"));
  EXPECT_TRUE(cap.contains("Removed p1 from RUNNING_SCANS"));
  // The watcher ends on its own time, after the scan has returned, so its record is waited for and
  // not expected at once.
  EXPECT_TRUE(eventually_logged(cap, "File watcher loop ended unexpectedly"));
  EXPECT_FALSE(scan::is_scan_running("p1"));
  // After the end the id is unknown: a cancel changes and logs nothing.
  log::Capture after;
  scan::cancel_scan("p1");
  EXPECT_TRUE(after.lines().empty());
}

TEST_F(LocalTools, ScannerArgumentsByKind) {
  auto m = msg();
  m.color = "c";
  m.deviceAddress = "d";
  m.project.project_type = model::Prosthetic{4, 0, std::nullopt, std::nullopt};
  // With the last argument false the device address and the project type are set but ignored; only
  // the colour is passed on.
  EXPECT_EQ(scan::scanner_arguments(m, "/f.dentalProject", false),
            (std::vector<std::string>{"--cloud", "/f.dentalProject", "--project-color=c"}));
  // The display setting is matched exactly. The lower-case spelling gives the case name, as in
  // "Crown 12" above, while this one falls back to the patient's name, "Anna Berg".
  m.scannerDisplay = "CASE_NAME";
  EXPECT_EQ(scan::scanner_arguments(m, "/f", true),
            (std::vector<std::string>{"--cloud", "/f", "--project-color=c", "--project-title=Anna Berg", "--device=d",
                                      "--case-mode=stone"}));
  // Values that are not set drop their argument altogether; no empty --project-color= or --device=
  // is passed.
  m.color.reset();
  m.deviceAddress.reset();
  // A full denture gives no --case-mode, although its first value is the same 3 that means mouth
  // for a prosthetic; 4 gave stone above.
  m.project.project_type = model::FullDenture{3, 0, 0, 0, 0};
  EXPECT_EQ(scan::scanner_arguments(m, "/f", true),
            (std::vector<std::string>{"--cloud", "/f", "--project-title=Anna Berg"}));
}

// Started from a worker of a program that ignores SIGPIPE, the scanner and
// the CAD program still get the program's priority, no ignored and no
// blocked signal.
TEST_F(LocalTools, ScannerAndCadStartAtTheProgramsPriorityWithDefaultSignals) {
  add_offline_project("p1");
  const stdfs::path start = tmp.path / "start";
  // The wrapper notes the state it was started in and then execs the real fake tool with the same
  // arguments. The flow therefore runs to its normal end, and the record shows what the program
  // was given.
  test_support::write_script(tmp.path / "bin/wrapped", test_support::record_start_state(start) + "exec " +
                                                           shell_quote((tmp.path / "bin/tool").string()) + " \"$@\"\n");
  s.scannerAppPath = s.dentalCadAppPath = (tmp.path / "bin/wrapped").string();
  save();
  const FlowRun cases[] = {
      {"scanner", "rename", [&] { return scan::run_scan(app, msg()); }},
      {"CAD", "exit0", [&] { return design::design(app, design_msg()); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the record left by the first and pass although
    // nothing was written.
    stdfs::remove(start);
    ::setenv("FAKE_MODE", c.mode, 1);
    std::expected<void, std::string> r;
    test_support::run_as_a_task([&] { r = c.run(); });
    EXPECT_TRUE(r) << r.error();
    const auto state = test_support::read_start_state(start);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->nice, test_support::program_nice());
    // Each mask is 16 hexadecimal digits, one bit for each signal. All zeros means that nothing is
    // ignored, SIGPIPE included.
    EXPECT_EQ(state->sig_ign, "0000000000000000");
    EXPECT_EQ(state->sig_blk, "0000000000000000");
  }
}

TEST_F(LocalTools, ScanStopsBeforeTheProgramOnBadSettings) {
  stdfs::create_directories(tmp.path / "afolder");
  // The copy is the same working tool, and only its missing execute permission makes it fail.
  stdfs::copy_file(kFakeTool, tmp.path / "bin/noexec");
  ::chmod((tmp.path / "bin/noexec").c_str(), 0644);
  // A bare name is no path: it must not be looked up in PATH (where one lies).
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", ((tmp.path / "bin").native() + ":" + path).c_str(), 1);
  struct Case {
    std::string device;
    std::string program;
    std::string error;
  } cases[] = {
      {"", "", "Application has no parent directory: "},
      {"", "/", "Application has no parent directory: /"},
      {"", "tool", "Failed to spawn scanner: No such file or directory (os error 2)"},
      {"", (tmp.path / "bin/missing").string(), "Failed to spawn scanner: No such file or directory (os error 2)"},
      {"", (tmp.path / "afolder").string(), "Failed to spawn scanner: Permission denied (os error 13)"},
      {"", (tmp.path / "bin/noexec").string(), "Failed to spawn scanner: Permission denied (os error 13)"},
      {"INTRAORAL", "", "Application has no parent directory: "},
      {"INTRAORAL", (tmp.path / "bin/missing").string(),
       "Failed to spawn scanner launcher: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.program);
    // Both programs get the same value, and the device alone decides which one is used. The two
    // kinds differ in their error: "scanner" or "scanner launcher".
    s.scannerAppPath = s.ioscannerAppPath = c.program;
    save();
    // A new capture for each case keeps the watcher record of an earlier one from satisfying the
    // wait below.
    log::Capture cap;
    EXPECT_EQ(scan::run_scan(app, msg(c.device)).error(), c.error);
    // The watch is already set when the launch fails, so the failing scan has to end it as well
    // and not only return its error.
    EXPECT_TRUE(eventually_logged(cap, "File watcher loop ended unexpectedly"));
    EXPECT_FALSE(scan::is_scan_running("p1"));
  }
  ::setenv("PATH", path.c_str(), 1);
  // No case may have started the tool. This includes the bare name, which a search of PATH would
  // have found.
  EXPECT_FALSE(stdfs::exists(record));
  EXPECT_TRUE(synced().empty());
}

TEST(CompletionWatch, OnlyARenameOfTheExactNameCounts) {
  test_support::TempDir d;
  const auto completion = d.path / ".notify";
  auto [tx, rx] = runtime::bounded_channel<stdfs::path>(8);
  auto w = scan::watch_project_folder(std::move(tx), d.path, completion);
  ASSERT_TRUE(w) << w.error();
  // Creating and writing a file next to the completion file is not an event that counts.
  std::ofstream(d.path / ".notify.tmp") << "x";
  stdfs::create_directory(d.path / "sub");
  std::ofstream(d.path / "sub/t") << "x";
  stdfs::rename(d.path / "sub/t", d.path / "sub/.notify");        // sub-folder
  stdfs::rename(d.path / ".notify.tmp", d.path / ".NOTIFY");      // other case
  std::ofstream(d.path / ".notify") << "written in place";        // no rename
  // One wait covers all the steps above: had any of them been taken for a completion, a path would
  // lie in the channel by now.
  EXPECT_EQ(rx.recv_for(300ms).error(), runtime::RecvTimeoutError::Timeout);
  stdfs::remove(d.path / ".notify");
  stdfs::rename(d.path / ".NOTIFY", d.path / ".notify");
  // The rename that does count delivers the full completion path, not just the name.
  EXPECT_EQ(rx.recv_for(5s).value(), completion);

  // The folder goes away: the watch ends by itself and the channel closes.
  log::Capture cap;
  stdfs::remove_all(d.path / "sub");
  auto [tx2, rx2] = runtime::bounded_channel<stdfs::path>(8);
  stdfs::create_directory(d.path / "gone");
  auto w2 = scan::watch_project_folder(std::move(tx2), d.path / "gone", d.path / "gone/.notify");
  ASSERT_TRUE(w2);
  // The handle of the watch is still held here, so it is the loss of the folder that ends the
  // watch and closes the channel, not the handle's destruction.
  stdfs::remove(d.path / "gone");
  EXPECT_EQ(rx2.recv_for(5s).error(), runtime::RecvTimeoutError::Closed);
  EXPECT_TRUE(eventually_logged(cap, "File watcher loop ended unexpectedly"));

  auto [tx3, rx3] = runtime::bounded_channel<stdfs::path>(8);
  // A folder that cannot be watched is reported by the call itself, before a caller starts to wait
  // on the channel.
  EXPECT_TRUE(scan::watch_project_folder(std::move(tx3), d.path / "missing", d.path / "missing/.notify")
                  .error()
                  .starts_with("Failed to watch project folder (" + (d.path / "missing").native() + "): "));
}

// A watch set on the open folder stays on it: once a link to another folder
// has taken the folder's name, a rename there completes nothing, and one in
// the folder itself still does, under the folder's own path.
TEST(CompletionWatch, StaysOnTheOpenFolderWhateverItsNameHolds) {
  test_support::TempDir d;
  stdfs::create_directories(d.path / "f");
  stdfs::create_directories(d.path / "outside");
  auto dir = project_fs::open_below_root(d.path, d.path / "f", false);
  ASSERT_TRUE(dir);
  const auto completion = d.path / "f/.notify";
  auto [tx, rx] = runtime::bounded_channel<stdfs::path>(8);
  // The open folder is passed along with the path. The watch follows the former, and the latter
  // serves only to name what was found.
  auto w = scan::watch_project_folder(std::move(tx), d.path / "f", completion, &*dir);
  ASSERT_TRUE(w) << w.error();
  stdfs::rename(d.path / "f", d.path / "moved");
  // From here the name f leads to the outside folder, while the opened folder goes on under the
  // name moved.
  stdfs::create_directory_symlink(d.path / "outside", d.path / "f");
  std::ofstream(d.path / "outside/t") << "x";
  stdfs::rename(d.path / "outside/t", d.path / "outside/.notify");
  EXPECT_EQ(rx.recv_for(300ms).error(), runtime::RecvTimeoutError::Timeout);
  std::ofstream(d.path / "moved/t") << "x";
  stdfs::rename(d.path / "moved/t", d.path / "moved/.notify");
  // The file is really moved/.notify, yet the watch reports f/.notify, the path it was given at
  // the start.
  EXPECT_EQ(rx.recv_for(5s).value(), completion);
}

TEST_F(LocalTools, DesignOfflineQueuesNewResultsAfterTheCad) {
  add_offline_project("p1");
  ::setenv("FAKE_MODE", "exit0", 1);
  ::setenv("FAKE_RESULT", "crown_cad.stl", 1);
  auto m = msg();
  m.appType = "dental_cad_app";
  log::Capture cap;
  auto r = design::design(app, m);
  ASSERT_TRUE(r) << r.error();
  const auto f = folder();
  const std::string dp = (f / (f.filename().native() + ".dentalProject")).native();
  // The CAD program gets the dental-project file as its only argument, without the --cloud option
  // used for scanners.
  EXPECT_EQ(recorded()["argv"], nlohmann::json({dp}));
  EXPECT_LE(recorded()["fds"].back().get<int>(), 3);
  EXPECT_EQ(run_shell("xmllint --noout " + shell_quote(dp) + " 2>&1").status, 0);
  const std::string payload = sql("SELECT payload FROM sync_queue WHERE action='upload_design_files'");
  // The payload must hold both the new CAD result and the dental-project file. They are searched
  // for one by one, so their order is left open, and they make up the two files in the log line
  // below.
  EXPECT_NE(payload.find(f.native() + "/crown_cad.stl"), std::string::npos) << payload;
  EXPECT_NE(payload.find(dp), std::string::npos) << payload;
  // A design moves the row from 1 to 4, where a scan moves it to 3.
  EXPECT_EQ(sql("SELECT state FROM project WHERE project_id='p1'"), "4\n");
  ASSERT_EQ(synced().size(), 1u);
  EXPECT_EQ(synced()[0].payload.dump(), "\"p1\"");
  EXPECT_TRUE(cap.contains("📴 Offline mode: skipping file download"));
  EXPECT_TRUE(cap.contains("📴 Offline mode: updating local project state and enqueueing design files"));
  EXPECT_TRUE(cap.contains("✅ Offline: Updated project p1 state to Designed, 2 files enqueued for sync"));
}

TEST_F(LocalTools, DesignFailureTexts) {
  add_offline_project("p1");
  stdfs::create_directories(tmp.path / "afolder");
  stdfs::copy_file(kFakeTool, tmp.path / "bin/noexec");
  ::chmod((tmp.path / "bin/noexec").c_str(), 0644);
  const std::string cad = s.dentalCadAppPath, folder_cad = (tmp.path / "afolder").string(),
                    noexec = (tmp.path / "bin/noexec").string();
  const std::string denied = "Failed to execute command: Permission denied (os error 13)";
  struct Case {
    // Covers both a missing type and one that differs in a single capital letter. The type is
    // matched exactly, unlike the scanner's device.
    std::optional<std::string> app_type;
    std::string program;
    const char* mode;
    std::string error;
    std::string tool_record;  // ERROR of the integration module; the flow then logs "Error in exiting: "
  } cases[] = {
      {std::nullopt, cad, "exit0", "Dental project does not have app_type!", ""},
      {"Dental_cad_app", cad, "exit0", "Unknown app_type provided!", ""},
      {"partial_cad_app", "", "exit0", "Error: Path \"\" does not exist!", "Error: Path \"\" does not exist!"},
      {"dental_cad_app", "tool", "exit0", "Error: Path \"tool\" does not exist!",
       "Error: Path \"tool\" does not exist!"},
      {"dental_cad_app", folder_cad, "exit0", "Failed to execute command", denied},
      {"dental_cad_app", noexec, "exit0", "Failed to execute command", denied},
      {"dental_cad_app", cad, "exit1", "Command failed with status: exit code: 1",
       "Command failed with status: exit code: 1"},
      {"dental_cad_app", cad, "exit255", "Command failed with status: exit code: 255",
       "Command failed with status: exit code: 255"},
      {"dental_cad_app", cad, "kill", "Command failed with status: signal: 9 (SIGKILL)",
       "Command failed with status: signal: 9 (SIGKILL)"},
  };
  // Each case overwrites program paths, so the working settings are kept here and put back before
  // each case and after the loop.
  const auto saved = s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    s = saved;
    // Both CAD paths get the same program, so a case can name either type without a second field.
    s.dentalCadAppPath = s.partialCadAppPath = c.program;
    save();
    ::setenv("FAKE_MODE", c.mode, 1);
    auto m = msg();
    m.appType = c.app_type;
    log::Capture cap;
    auto r = design::design(app, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The first two cases are turned away before any program is considered, so there is no tool
    // record to look for.
    if (c.tool_record.empty()) continue;
    EXPECT_TRUE(has_record(cap, log::Level::Error, kLogTarget, c.tool_record));
    EXPECT_TRUE(has_record(cap, log::Level::Error, design::kLogTarget, "Error in exiting: " + c.program));
  }
  // A CAD that forks and exits at once leaves nothing new yet.
  s = saved;
  save();
  ::setenv("FAKE_MODE", "fork", 1);
  auto m = msg();
  m.appType = "dental_cad_app";
  // The project already lists its dental-project file, so that file does not count as new. With
  // nothing else produced, the flow has no files to upload and says so.
  m.project.files = {{"1", folder().filename().native() + ".dentalProject"}};
  EXPECT_EQ(design::design(app, m).error(), "There is not any upload files from " + s.dentalCadAppPath + " !");
  m.project.project_type = model::SlmFramework{};
  ::setenv("FAKE_MODE", "exit0", 1);
  log::Capture cap;
  // The program itself ends well here. The failure comes from the check of its results, which for
  // this project type demands one particular file.
  EXPECT_EQ(design::design(app, m).error(), "SLM project needs partialframework_cad file!");
  EXPECT_TRUE(has_record(cap, log::Level::Error, design::kLogTarget, "SLM project needs partialframework_cad file!"));
  // Without a project type the flow cannot tell which results to expect, so it reports an error.
  m.project.project_type.reset();
  EXPECT_EQ(design::design(app, m).error(), "Error: no project type");
  EXPECT_TRUE(synced().empty());
}

TEST_F(LocalTools, ASecondDesignOfTheSameProjectWaitsForNone) {
  ::setenv("FAKE_MODE", "never", 1);
  auto m = msg();
  m.appType = "dental_cad_app";
  auto first = std::async(std::launch::async, [&] { return design::design(app, m); });
  for (int i = 0; i < 500 && !stdfs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stdfs::exists(record));
  // The refusal has to arrive while the first CAD program is still running. If the call waited for
  // its turn, the test would hang here, as the kill comes only afterwards.
  EXPECT_EQ(design::design(app, m).error(), "Design already in progress for this project");
  ::kill(recorded()["pid"].get<int>(), SIGTERM);
  // Ending the program ends the first design too, and the status names the signal: 15 for SIGTERM.
  EXPECT_EQ(first.get().error(), "Command failed with status: signal: 15 (SIGTERM)");
}

TEST_F(LocalTools, CommandBodies) {
  command::CommandBodies bodies;
  register_local_tool_commands(bodies);
  auto p = msg().project;
  for (int bad : {14, -1}) {
    // The project keeps the last bad state, -1, after the loop. The calls to open its folder below
    // use it like that, so they show that opening does not depend on the state.
    p.state = bad;
    EXPECT_EQ(bodies.manual_upload_files(app, "tok", {"/p/a.stl"}, p, std::make_shared<UploadProgressState>()).error(),
              "Invalid project state: UnknownEnumValue(" + std::to_string(bad) + ")");
  }
  EXPECT_EQ(bodies.open_project_folder(app, p, std::nullopt).error(), "Project folder does not exist yet");
  // A refused open must not create the folder as a side effect.
  EXPECT_FALSE(stdfs::exists(folder()));

  // A fake file manager as the default handler of inode/directory.
  const auto apps = tmp.path / "data/applications";
  stdfs::create_directories(apps);
  const auto fm_record = tmp.path / "fm.txt";
  // The fake file manager writes its arguments to a file, one on each line, so the test can see
  // what it was asked to open.
  test_support::write_script(tmp.path / "bin/fm", "printf '%s\\n' \"$@\" > " +
                                                      shell_quote(fm_record.string()) + "\n");
  std::ofstream(apps / "fakefm.desktop") << "[Desktop Entry]\nType=Application\nName=Fake FM\nExec="
                                         << (tmp.path / "bin/fm").string()
                                         << " %U\nMimeType=inode/directory;\n";
  stdfs::create_directories(tmp.path / "config");
  // Makes the fake program the default for folders; the entry has to carry the same name as the
  // desktop file written above.
  std::ofstream(tmp.path / "config/mimeapps.list") << "[Default Applications]\ninode/directory=fakefm.desktop\n";
  ::setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (tmp.path / "data").c_str(), 1);
  stdfs::create_directories(folder());
  auto r = bodies.open_project_folder(app, p, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The call can return before the file manager has written anything, so the record is polled for
  // up to 250 × 20 ms, or 5 seconds.
  for (int i = 0; i < 250 && test_support::read_file(fm_record).empty(); ++i) std::this_thread::sleep_for(20ms);
  // The path is searched for and not compared whole, because %U lets it arrive as a URL with a
  // scheme in front.
  EXPECT_NE(test_support::read_file(fm_record).find(folder().native()), std::string::npos);
}

}  // namespace
}  // namespace pellam::integration
