// The tray / window / session-end handlers and the project-download task,
// with a stand-in application and real settings files and processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/download_worker.hpp"
#include "app/shell_events.hpp"
#include "log/capture.hpp"
#include "log_output/log_output.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "support/files.hpp"
#include "support/stalling_share.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pellam;
using namespace std::chrono_literals;

namespace {

using test_support::read_file;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("pellam-app") {}
};

// Each call is recorded before its failure switch is looked at, so a test sees failed attempts
// too, in the order they were made.
struct FakeWindow : shell::Window {
  std::string name = "main";
  bool fail_show = false, fail_hide = false;
  std::vector<std::string> calls;
  const std::string& label() const override { return name; }
  std::expected<void, std::string> show() override {
    calls.push_back("show");
    if (fail_show) return std::unexpected("no");
    return {};
  }
  std::expected<void, std::string> hide() override {
    calls.push_back("hide");
    if (fail_hide) return std::unexpected("the window is gone");
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    calls.push_back("focus");
    return {};
  }
  void set_launch_ids(const shell::LaunchIds& ids) override {
    calls.push_back("launch " + ids.startup_id + " " + ids.activation_token);
  }
};

// handle() uses shared_from_this, so a test that reaches it must hold the application in a
// shared_ptr. Tasks on other threads may emit events or ask for the exit, hence `mu` around both
// lists; the window's list of calls has no lock.
struct FakeApp : shell::Application, std::enable_shared_from_this<FakeApp> {
  FakeWindow window;
  bool has_window = true;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<int> exits;
  void emit(std::string_view e, const nlohmann::json& p) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(e), p);
  }
  void request_exit(int code) override {
    std::lock_guard lk(mu);
    exits.push_back(code);
  }
  AppHandlePtr handle() override { return shared_from_this(); }
  shell::Window* get_webview_window(std::string_view label) override {
    return has_window && label == "main" ? &window : nullptr;
  }
  const std::optional<context::IconImage>& default_window_icon() const override { return icon; }
  std::expected<void, std::string> build_tray(const context::IconImage&, const std::vector<shell::TrayMenuItem>&,
                                              std::function<void(const std::string&)>) override {
    return {};
  }
  std::optional<context::IconImage> icon;
};

class AppTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Both variables point into this test's own folder, so settings are saved there and not in the
  // home of whoever runs the tests. They stay set afterwards, and the next test's SetUp replaces
  // them.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (tmp.path / "config").c_str(), 1);
    ::setenv("HOME", tmp.path.c_str(), 1);
  }
  // A failed ASSERT ends only this helper, not the test that called it.
  void write_scanner_setting(const std::string& path) {
    settings::Settings s = settings::default_settings();
    s.scannerAppPath = path;
    ASSERT_TRUE(settings::save_settings(s));
  }
};

}  // namespace

// One round hides successfully, the other fails to. The close must be prevented in both, since
// letting it through would destroy the window instead of leaving it for the tray.
TEST_F(AppTest, CloseHidesAndIsAlwaysPrevented) {
  log::Capture cap;
  for (bool fail : {false, true}) {
    FakeWindow w;
    w.fail_hide = fail;
    shell::WindowEvent close{shell::WindowEventKind::CloseRequested};
    app::handle_window_event(w, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(w.calls, std::vector<std::string>{"hide"});
    shell::WindowEvent other{shell::WindowEventKind::Other};
    app::handle_window_event(w, other);
    EXPECT_FALSE(other.prevent_close);
  }
  auto lines = cap.lines();
  // One line for both rounds: the successful hide logs nothing, and the failed one logs the
  // window's own error text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "desktop_lib");
  EXPECT_EQ(lines[0].message, "Failed to hide window: the window is gone");
}

TEST_F(AppTest, CloseWithoutTrayHostSaysHowToShowTheWindowAgain) {
  log::Capture cap;
  FakeWindow w;
  // Only the last member, here false, differs from the close event of the test above; it turns a
  // silent hide into a hide with a warning.
  shell::WindowEvent close{shell::WindowEventKind::CloseRequested, false, false};
  app::handle_window_event(w, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(w.calls, std::vector<std::string>{"hide"});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "desktop_lib");
  EXPECT_NE(lines[0].message.find("start pellam again"), std::string::npos) << lines[0].message;
  // The log as shipped keeps it, without PELLAM_LOG.
  EXPECT_TRUE(log_output::Filter::default_filter().enabled(lines[0].level, lines[0].target));
}

TEST_F(AppTest, TrayShowFocusesOnlyAfterShowingAndUnknownItemsAreLogged) {
  log::Capture cap;
  auto app = std::make_shared<FakeApp>();
  app::handle_tray_menu_event(*app, "show");
  EXPECT_EQ(app->window.calls, (std::vector<std::string>{"show", "focus"}));
  app->window.calls.clear();
  // With the show failing, the list must end at "show": focus is not tried on a window that did
  // not appear.
  app->window.fail_show = true;
  app::handle_tray_menu_event(*app, "show");
  EXPECT_EQ(app->window.calls, std::vector<std::string>{"show"});
  // A second start: its launch ids reach the window before it is shown, so
  // showing it completes the launcher's notification.
  app->window.calls.clear();
  app->window.fail_show = false;
  app::focus_main_window(app, {{"pellam", "/x"}, "/", {"sid_TIME1", "tok"}});
  EXPECT_EQ(app->window.calls, (std::vector<std::string>{"launch sid_TIME1 tok", "show", "focus"}));
  app->has_window = false;
  app::handle_tray_menu_event(*app, "show");  // no window: nothing
  // Without a window the launch is dropped quietly too; the count of log lines at the end covers
  // this.
  app::focus_main_window(app, {{"pellam", "/x"}, "/"});
  // Item ids are compared with their case, so "Show" is unknown although "show" is handled.
  app::handle_tray_menu_event(*app, "Show");
  EXPECT_TRUE(cap.contains("menu item MenuId(\"Show\") not handled"));
  // The unknown item is the only thing logged: neither the failed show nor the missing window adds
  // a line.
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST_F(AppTest, TrayQuitAsksTheScannerToQuitAndExitsWithZero) {
  // The space in the folder name checks that the path reaches the process as one piece, without
  // being split into words.
  auto stub = tmp.path / "scanner dir" / "scanner";
  fs::create_directories(stub.parent_path());
  auto record = tmp.path / "record";
  // The script writes its arguments and working directory to a temporary name and then moves it
  // into place. Once `record` exists its content is therefore complete, and the loop below can't
  // read half a line.
  std::ofstream(stub) << "#!/bin/sh\necho \"$* | $(pwd)\" > '" << record.string() << ".tmp' && mv '"
                      << record.string() << ".tmp' '" << record.string() << "'\n";
  ::chmod(stub.c_str(), 0755);
  write_scanner_setting(stub.string());
  auto app = std::make_shared<FakeApp>();
  app::handle_tray_menu_event(*app, "quit");  // spawns the quit task
  // Waits up to 5 s (500 times 10 ms) for both results, because the exit request and the script's
  // record come from different processes and either may be last. The lock is released before each
  // sleep; held through it, it would keep request_exit waiting.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(app->mu);
      if (!app->exits.empty() && fs::exists(record)) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->exits, std::vector<int>{0});
  // The scanner must be started with its own folder as the working directory, which is what `pwd`
  // recorded.
  EXPECT_EQ(read_file(record), "--quit | " + stub.parent_path().string() + "\n");
}

TEST_F(AppTest, QuitWaitsForTheUpdateCheckButNotForever) {
  std::vector<std::string> order;
  std::mutex mu;
  // The update check may run on another thread than the test, so the shared list is written under
  // a lock.
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  auto app = std::make_shared<FakeApp>();
  app::set_update_check([&](const AppHandlePtr&) {
    std::this_thread::sleep_for(100ms);
    note("checked");
  });
  // The limit is a hundred times the length of the check, so the quit returns because the check
  // has ended and not because time ran out.
  app::quit_from_tray(app, 10s);
  note("exit " + std::to_string(app->exits.at(0)));
  EXPECT_EQ(order, (std::vector<std::string>{"checked", "exit 0"}));

  // A check that never ends: the quit goes on after the limit.
  auto release = std::make_shared<runtime::Notify>();
  // The check outlives the quit that gave up on it, so it holds `release` by value; a reference to
  // a local could dangle.
  app::set_update_check([release](const AppHandlePtr&) { release->wait(); });
  log::Capture cap;
  auto started = std::chrono::steady_clock::now();
  app::quit_from_tray(app, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(app->exits, (std::vector<int>{0, 0}));
  EXPECT_TRUE(cap.contains("Update check still running"));
  // Lets the abandoned check end, then clears the hook so that no later quit in this process runs
  // a check from this test.
  release->notify_one();
  app::set_update_check(nullptr);
}

TEST_F(AppTest, QuitScannerSkipsMissingPathsAndRootsHaveNoParent) {
  log::Capture cap;
  write_scanner_setting((tmp.path / "missing").string());
  app::quit_scanner_application();
  // A missing scanner is passed over without a line from this target; lines from other targets are
  // allowed.
  for (auto& l : cap.lines()) EXPECT_NE(l.target, "desktop_lib") << l.message;
  write_scanner_setting("/");
  app::quit_scanner_application();
  EXPECT_TRUE(cap.contains("Can't get parent directory of desktop scanner application /"));
}

// The start-up's "--hidden" start reads the settings on a task: with them on
// a share that holds its reads, the caller goes on at once, and a quit asked
// for meanwhile follows that start rather than overtaking it.
TEST_F(AppTest, ScannerStartsWaitForTheSettingsOnATaskInTheOrderAsked) {
  using test_support::StallingShare;
  // The share starts awake because the settings are first written through it; it is stalled only
  // after that.
  StallingShare share(tmp.path / "share", "/config/Norvik/Pellam", {.stalled = false, .reads_only = true});
  if (share.skipped()) GTEST_SKIP() << share.why_not();
  ASSERT_TRUE(share.up()) << share.why_not();
  // Created on the source side, it shows through the mount, which is where XDG_CONFIG_HOME points
  // from here on.
  fs::create_directories(share.source() / "config");
  ::setenv("XDG_CONFIG_HOME", (share.mount() / "config").c_str(), 1);
  // Each start records its process id (the order of the starts) and its argument.
  auto stub = tmp.path / "scanner dir" / "scanner";
  fs::create_directories(stub.parent_path());
  auto record = tmp.path / "record";
  std::ofstream(stub) << "#!/bin/sh\necho \"$$ $*\" >> '" << record.string() << "'\n";
  ::chmod(stub.c_str(), 0755);
  write_scanner_setting(stub.string());

  // Declared before `ending` so that they are destroyed after it. The destructor of a std::async
  // future blocks until its task ends, so the share has to be awake by then, or a failed assertion
  // would leave the test hanging.
  std::future<void> hidden, quit;
  // No read is given up while the share holds it; whatever fails below, the
  // share wakes before the starts are waited for.
  settings::detail::set_read_time(std::chrono::minutes(10));
  struct Ending {
    StallingShare& share;
    ~Ending() {
      share.wake();
      settings::detail::set_read_time(std::chrono::milliseconds(0));
    }
  } ending{share};
  ASSERT_TRUE(share.stall());

  // Called on a thread of its own, so a start that blocks on the share shows as a timeout here
  // instead of blocking the test.
  hidden = std::async(std::launch::async, [] { app::start_scanner_application_soon("--hidden", "test"); });
  ASSERT_EQ(hidden.wait_for(60s), std::future_status::ready) << "the start waited for the share";
  // Asked for only once the "--hidden" call has returned, which fixes the order the two starts
  // must keep.
  quit = std::async(std::launch::async, [] { app::quit_scanner_application(); });
  EXPECT_EQ(quit.wait_for(300ms), std::future_status::timeout) << "the quit did not wait for its settings";
  // Neither start may have happened yet: both need the scanner's path from settings that can't be
  // read while the share is stalled.
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(share.wake());
  ASSERT_EQ(quit.wait_for(60s), std::future_status::ready);

  // The two scripts run side by side and may append their lines in either order, so the order of
  // lines proves nothing. The map sorts by process id, and the lower id is taken as the earlier
  // start.
  std::map<long, std::string> starts;  // by process id
  // Waits up to 30 s and reads the whole record anew each round, since a start may add its line
  // between two reads.
  for (int i = 0; i < 3000 && starts.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    starts.clear();
    std::istringstream lines(fs::exists(record) ? read_file(record) : "");
    long pid = 0;
    std::string arg;
    while (lines >> pid >> arg) starts[pid] = arg;
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts.begin()->second, "--hidden");
  EXPECT_EQ(starts.rbegin()->second, "--quit");
}

TEST_F(AppTest, DownloadWorkerKeepsOrderRenamesForManufacturersAndAlwaysTellsThePage) {
  log::Capture cap;
  settings::Settings s = settings::default_settings();
  s.projectsPath = (tmp.path / "projects").string();
  ASSERT_TRUE(settings::save_settings(s));

  std::vector<std::string> calls;
  app::DownloadServices services;
  services.project_folder_path = [&](const settings::Settings& st, const model::Project& p,
                                     const std::optional<std::string>& company) {
    return st.projectsPath + "/" + company.value_or("none") + "/" + p.id;
  };
  services.download_files = [&](const std::string& token, const fs::path& folder, const model::Project& p,
                                const std::optional<std::string>&, const std::optional<std::string>&,
                                const runtime::CancellationToken&, transfer::DownloadProgress&) -> std::expected<void, std::string> {
    // Notes whether the folder exists at the moment of the download, which shows that the worker
    // created it beforehand.
    calls.push_back("download " + p.id + " " + token + " " + (fs::is_directory(folder) ? "dir" : "nodir"));
    // The failure comes after the call is noted; the rename and the page's event are still
    // expected for p2.
    if (p.id == "p2") return std::unexpected("network down");
    return {};
  };
  services.rename_downloaded_files = [&](const std::string&, const model::Project& p) {
    calls.push_back("rename " + p.id);
  };

  auto [queue, rx] = command::make_project_sync_queue();
  auto msg = [](std::string id, std::optional<std::string> role) {
    model::AuthProjectMsg m;
    m.project.id = std::move(id);
    m.token = "tok";
    m.userCompanyId = "c1";
    m.userRole = std::move(role);
    return m;
  };
  // The four roles set the limits of the rename: case is ignored, so p1 and p2 are renamed, but
  // the leading space of p3 is not trimmed away, and p4 has no role at all.
  ASSERT_TRUE(queue.sender.send(msg("p1", "MaNuFaCtUrEr")));
  ASSERT_TRUE(queue.sender.send(msg("p2", "manufacturer")));
  ASSERT_TRUE(queue.sender.send(msg("p3", " manufacturer")));
  ASSERT_TRUE(queue.sender.send(msg("p4", std::nullopt)));
  queue.sender = {};  // closes the queue: the worker ends after the four

  auto app = std::make_shared<FakeApp>();
  app::run_project_download_worker(std::move(rx), app, services);
  // Each rename stands before the next download, so the projects are handled one at a time and in
  // the order sent.
  EXPECT_EQ(calls, (std::vector<std::string>{"download p1 tok dir", "rename p1", "download p2 tok dir", "rename p2",
                                              "download p3 tok dir", "download p4 tok dir"}));
  ASSERT_EQ(app->events.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(app->events[i].first, "project_synced");
    // The payload is a bare JSON string, so its dump carries the quotes: "p1" and not p1.
    EXPECT_EQ(app->events[i].second.dump(), "\"p" + std::to_string(i + 1) + "\"");
  }
  EXPECT_TRUE(cap.contains("Couldn't download project files: network down"));

  // A folder that cannot be created is logged; the download is still tried.
  std::ofstream(tmp.path / "projects" / "c1" / "blocker") << "x";
  // `blocker` is a regular file, so no folder can be made beneath it. Its own folder c1 is there
  // because the first four downloads had it created.
  services.project_folder_path = [&](const settings::Settings& st, const model::Project&,
                                     const std::optional<std::string>&) { return st.projectsPath + "/c1/blocker/p"; };
  calls.clear();
  auto [q2, rx2] = command::make_project_sync_queue();
  ASSERT_TRUE(q2.sender.send(msg("p5", std::nullopt)));
  q2.sender = {};
  app::run_project_download_worker(std::move(rx2), app, services);
  EXPECT_EQ(calls, std::vector<std::string>{"download p5 tok nodir"});
  EXPECT_TRUE(cap.contains("Couldn't create project directory " + s.projectsPath + "/c1/blocker/p: "));
  // Four events from the first run and one more for p5: the page is told even when the folder
  // could not be made.
  EXPECT_EQ(app->events.size(), 5u);
}

// Each download of the worker behaves as its project id says; the idle limit
// is short, and the grace after a cancel is 1 s.
TEST_F(AppTest, DownloadWorkerGivesUpOnlyOnDownloadsWithoutHeadwayAndWaitsBoundedForTheirEnd) {
  settings::Settings s = settings::default_settings();
  s.projectsPath = (tmp.path / "projects").string();
  ASSERT_TRUE(settings::save_settings(s));
  app::DownloadServices services;
  // The three times are chosen against each other: polling is much finer than the idle limit, and
  // the grace is longer than the 200 ms one case takes to wind down, so only a download that
  // ignores the cancel outlasts it.
  services.idle_limit = std::chrono::milliseconds(600);
  services.progress_poll = std::chrono::milliseconds(50);
  services.cancel_grace = std::chrono::seconds(1);
  services.project_folder_path = [](const settings::Settings& st, const model::Project& p,
                                    const std::optional<std::string>&) { return st.projectsPath + "/" + p.id; };
  struct Case {
    const char* id;
    const char* what;
    std::string end;       // how the stalled download ended, as the timeline has it
    bool next_waits;       // the next download starts only after that end
    bool no_progress_log;  // "no progress" is logged for it
  } cases[] = {
      {"winds-down", "stalls until cancelled, then takes 200 ms to end", "end winds-down cancelled", true, true},
      {"ignores-cancel", "does not end on the cancel", "", false, true},
      {"done-at-cancel", "completes just as it is given up", "end done-at-cancel ok", true, false},
      {"slow-hashing", "reports headway for three idle limits, then ends", "end slow-hashing ok", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture cap;
    auto app = std::make_shared<FakeApp>();
    std::vector<std::string> timeline;  // under app->mu, beside the events
    // Adds the number of events sent so far, so the timeline shows whether a step came before or
    // after the page was told. emit takes the same lock, which gives the two lists one common
    // order.
    auto note = [&](std::string what) {
      std::lock_guard lk(app->mu);
      timeline.push_back(what + " after " + std::to_string(app->events.size()) + " events");
    };
    runtime::CancellationToken release;  // ends the one that ignores the cancel
    services.download_files = [&](const std::string&, const fs::path&, const model::Project& p,
                                  const std::optional<std::string>&, const std::optional<std::string>&,
                                  const runtime::CancellationToken& cancel,
                                  transfer::DownloadProgress& progress) -> std::expected<void, std::string> {
      note("start " + p.id);
      const std::string_view id = p.id;
      std::expected<void, std::string> r;
      std::string how = "ok";
      if (id == "winds-down") {
        // Waits for the worker's cancel, then uses 200 ms of the 1 s grace, so the worker should
        // still see this end before it goes on.
        if (cancel.wait_for(std::chrono::minutes(5))) std::this_thread::sleep_for(200ms);
        r = std::unexpected("the download was cancelled");
        how = "cancelled";
      } else if (id == "ignores-cancel") {
        release.wait_for(std::chrono::minutes(5));
        r = std::unexpected("late");
        how = "late";
      } else if (id == "done-at-cancel") {
        // Returns success right after the cancel; a download that is complete after all must not
        // be reported as stalled.
        cancel.wait_for(std::chrono::minutes(5));
      } else if (id == "slow-hashing") {
        // 36 rounds of 50 ms make 1.8 s, three idle limits of 600 ms. An add of 0 bytes must count
        // as headway, or the worker would cancel this one.
        for (int i = 0; i < 36 && !cancel.is_cancelled(); ++i) {
          std::this_thread::sleep_for(50ms);
          progress.add(0);  // one more (empty) file hashed
        }
        if (cancel.is_cancelled()) how = "cancelled";
      }
      note("end " + p.id + " " + how);
      return r;
    };
    auto [queue, rx] = command::make_project_sync_queue();
    // The id "next" matches none of the branches above, so that download ends at once with "ok"
    // and shows when the worker was free again.
    for (std::string id : {std::string(c.id), std::string("next")}) {
      model::AuthProjectMsg m;
      m.project.id = id;
      ASSERT_TRUE(queue.sender.send(std::move(m)));
    }
    queue.sender = {};
    app::run_project_download_worker(std::move(rx), app, services);
    release.cancel();
    // For "winds-down" this gives: start and cancelled end after 0 events, then start and end of
    // "next" after 1 event.
    std::vector<std::string> want = {"start " + std::string(c.id) + " after 0 events"};
    if (c.next_waits) want.push_back(c.end + " after 0 events");
    want.push_back("start next after 1 events");
    want.push_back("end next ok after 1 events");
    // The one left to end alone ends once released, after everything else.
    auto noted = [&] {
      std::lock_guard lk(app->mu);
      return timeline.size();
    };
    // The abandoned download still uses this round's locals by reference, so its end is waited
    // for, up to 5 s, before they go out of scope.
    if (!c.next_waits)
      for (int i = 0; i < 500 && noted() < want.size() + 1; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lk(app->mu);
    if (!c.next_waits) {
      ASSERT_EQ(timeline.size(), want.size() + 1);
      // Released only after the worker returned, so both events had been sent by then.
      EXPECT_EQ(timeline.back(), "end ignores-cancel late after 2 events");
      timeline.pop_back();
    }
    EXPECT_EQ(timeline, want);
    ASSERT_EQ(app->events.size(), 2u);
    EXPECT_EQ(app->events[0].second.dump(), "\"" + std::string(c.id) + "\"");
    // The 600 ms limit is given in whole seconds, hence "0 s".
    EXPECT_EQ(cap.contains("Couldn't download project files: no progress for 0 s"), c.no_progress_log);
    // The shorter text would match a failure of any kind, so the cases without a stall must log
    // none at all.
    EXPECT_EQ(cap.contains("Couldn't download project files:"), c.no_progress_log);
  }
}
