// The offline cycle against a real gRPC server on 127.0.0.1 (TLS from the
// test PKI): create offline, hand over a token, wake the worker, and watch
// the cloud, the events and the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "apphandle/managed_state.hpp"
#include "cloud/channel.hpp"
#include "cloud.pb.h"
#include "cloud_storage.pb.h"
#include "env/app_mode.hpp"
#include "fixture.hpp"
#include "log/capture.hpp"
#include "offline/commands.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "support/stalling_share.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

// posix_spawn takes the child's environment as an argument. The tests below pass this one, so a
// spawned child runs with the variables of the test process.
extern char** environ;

namespace pellam::offline {
namespace {

using json = nlohmann::json;
using cloud::testing::Reply;
using cloud::testing::TestServer;

// Uploads go the presigned road.
const bool kMode = env::set_app_mode("s3");

// One server per process (the connect host can be set only once): the
// transfer tests' fixture owns it.
TestServer& server() { return transfer::testing::cloud_server(); }

// Scripted replies are serialized protobuf bytes, so the helpers fill a message and return its
// wire form. A false status is still a successful call: it is the answer itself that reports the
// cloud as not healthy.
std::string ping_reply(bool status) {
  ::cloud::PingResponse r;
  r.set_status(status);
  return r.SerializeAsString();
}

std::string uuid_reply(const std::string& v) {
  ::cloud::Uuid u;
  u.set_value(v);
  return u.SerializeAsString();
}

// Only a broken pass ever reaches this bound; a loaded machine must not.
constexpr std::chrono::seconds kPatience{120};

// Polls about every 20 ms on the steady clock, so a change of the wall clock cannot stretch or cut
// the wait. The predicate must bear being called many times. It runs once more after the deadline,
// so a condition that came true during the last sleep still counts, and a limit of zero still
// tests it once.
template <class P>
bool wait_until(P pred, std::chrono::seconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The stores a test opened, whose sync workers it ends in its own tear-down
// (latest first, each within a bound) rather than leaving them waiting.
struct Workers {
  std::vector<SyncWorkerStop> started;

  // Only a start that succeeded is recorded, so stop() waits for no worker after a refused one.
  // The failure itself is handed to the caller, which the startup tests rely on.
  std::expected<void, OfflineDbError> start(const AppHandlePtr& app, const std::optional<std::filesystem::path>& base,
                                            SyncServices services) {
    SyncWorkerStop w;
    auto r = start_offline_store_with(app, base, std::move(services), w);
    if (r) started.push_back(w);
    return r;
  }
  // Cancels all workers before waiting for the first, so they wind down side by side and not one
  // after the other. A worker that misses its bound fails the test but does not keep the rest from
  // being waited for. Clearing the list makes a second call do nothing, which is needed because
  // both the tear-down and the destructor call it.
  void stop() {
    for (auto& w : started) w.stop.cancel();
    for (auto it = started.rbegin(); it != started.rend(); ++it)
      EXPECT_TRUE(it->ended.wait_for(kPatience)) << "a sync worker did not end";
    started.clear();
  }
  // Covers the tests that hold a Workers of their own: a failed ASSERT returns from the test
  // early, and the workers still end. Declare it after the folder and the app it uses, so that it
  // is destroyed before them.
  ~Workers() { stop(); }
};

// Runs one worker per test on a store in a fresh folder. A test queues work through pool(), wakes
// the worker with trigger(), then compares three records: the calls the server received, the
// events the app recorded, and the rows in the store file. The order of the members matters: they
// are destroyed from the last up, so the workers end before the app and the folder go.
struct Cycle : ::testing::Test {
  testing::TempDir base;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  // The store as a plain file, for queries through sqlite3_shell that do not go through the app's
  // own pool. They see what has been committed, which is what a later start would find.
  std::filesystem::path file = store_folder(base.path) / "pellam.sqlite";
  Workers workers;

  void SetUp() override {
    // Scripted anew for each test because the server lives as long as the process: a test before
    // this one may have left a failing Create or a Ping that answers after 5 s.
    server().script("/cloud.HealthService/Ping", Reply{.messages = {ping_reply(true)}});
    server().script("/cloud.ProjectService/Create", Reply{.messages = {uuid_reply("srv-1")}});
    // The start comes before the profile because it is what puts the DbPool into the app's state,
    // and pool() dereferences that state without a check. If either ASSERT fails, the test body is
    // not run.
    ASSERT_TRUE(workers.start(app, base.path, default_sync_services()));
    ASSERT_TRUE(save_offline_profile(pool(), {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                              {"firstname", "f"}, {"companyId", "comp"}}));
  }
  void TearDown() override { workers.stop(); }
  DbPool& pool() { return *app->state<DbPool>(); }
  // The token goes in before the signal. The worker may begin its pass as soon as it is woken, and
  // in the other order that pass could find the cache empty or holding an earlier token.
  void trigger(const std::string& token) {
    app->state<SyncTokenCache>()->set(token);
    app->state<SyncWakeSignal>()->signal();
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : app->events()) out.push_back(e.name);
    return out;
  }
  // The server's record spans the whole process, so this also returns the calls made by earlier
  // tests. Tests that count therefore take the size before they act and compare with that, as in
  // creates_before + 1.
  std::vector<cloud::testing::RecordedCall> calls(const std::string& method) {
    std::vector<cloud::testing::RecordedCall> out;
    for (auto& c : server().calls())
      if (c.method == method) out.push_back(c);
    return out;
  }
};

TEST_F(Cycle, OfflineProjectReachesTheCloudAndLeavesTheStore) {
  auto creates_before = calls("/cloud.ProjectService/Create").size();
  // No id is given here, so the one that comes back was made by the store, and the test follows it
  // through events and request. The createdAt value does not fit in 32 bits, so a narrowing on the
  // way to the cloud would show in the created_at check.
  auto id = create_offline_project(pool(), {{"patientFirstName", "Ann"},
                                            {"patientLastName", "Lee"},
                                            {"caseName", "Crown"},
                                            {"createdAt", 1714558830123},
                                            {"bridges", {3}},
                                            {"projectType", {{"oneofKind", "impression"},
                                                             {"impression", {{"impressionType", 2}}}}}});
  ASSERT_TRUE(id) << id.error();
  trigger("tok-123");
  // Waits for at least two events and then asserts exactly two, so a surplus event that has
  // already come fails the test instead of being passed over.
  ASSERT_TRUE(wait_until([&] { return app->events().size() >= 2; }));
  auto ev = app->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "sync_offline_project_started");
  // The payload of a started or success event is the bare project id as a JSON string. A failed
  // event carries an object with projectId and error instead, as the failing-create test shows.
  EXPECT_EQ(ev[0].payload, json(*id));
  EXPECT_EQ(ev[1].name, "sync_offline_project_synced_success");
  EXPECT_EQ(ev[1].payload, json(*id));

  auto creates = calls("/cloud.ProjectService/Create");
  ASSERT_EQ(creates.size(), creates_before + 1);
  const auto& call = creates.back();
  auto auth = call.metadata.find("authorization");
  ASSERT_NE(auth, call.metadata.end());
  EXPECT_EQ(auth->second, "Bearer tok-123");
  ASSERT_EQ(call.messages.size(), 1u);
  ::cloud::NewProject sent;
  ASSERT_TRUE(sent.ParseFromString(call.messages[0]));
  EXPECT_EQ(sent.id(), *id);  // the made id travelled with the queued creation
  EXPECT_EQ(sent.patient_first_name(), "Ann");
  EXPECT_EQ(sent.case_name(), "Crown");
  EXPECT_EQ(sent.created_at(), 1714558830123);
  ASSERT_EQ(sent.bridges_size(), 1);
  EXPECT_EQ(sent.bridges(0), 3u);
  // The health check goes out without the token. The loop covers the Pings of earlier tests in
  // this process as well, which must hold to the same rule.
  for (auto& c : calls("/cloud.HealthService/Ping")) EXPECT_EQ(c.metadata.count("authorization"), 0u);

  // The rows may still be there when the success event arrives, so the store is polled and not
  // read once. Each SELECT prints its own line, hence "0\n0\n" for an empty project table and an
  // empty queue.
  ASSERT_TRUE(wait_until([&] {
    return testing::sqlite3_shell(file, "SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out ==
           "0\n0\n";
  }));
}

// Created offline, scanned offline: both the creation and the scan files
// reach the cloud and the object storage, in that order.
TEST_F(Cycle, QueuedScanFilesAreUploadedAfterTheCreation) {
  transfer::testing::PresignServer storage;
  ::cloud::storage::PresignedUrl url;
  // One fixed URL is enough here because a single file reaches the storage. The tests that upload
  // several files use a handler that builds the URL from the requested key.
  url.set_url(storage.url("scan.stl"));
  server().script("/cloud.storage.CloudStorageService/GenerateUploadUrl", Reply{.messages = {url.SerializeAsString()}});
  server().script("/cloud.FileService/FilesExistInProject", Reply{});
  server().script("/cloud.FileService/AddProjectFiles", Reply{});
  auto adds_before = calls("/cloud.FileService/AddProjectFiles").size();

  ASSERT_TRUE(create_offline_project(pool(), {{"id", "up1"}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                              {"caseName", "C"}, {"createdAt", 1714558830123}}));
  auto scan = base.path / "scan.stl";
  // The stream is a temporary that closes at the end of the statement, so the 10000 bytes are on
  // file before the path is queued.
  std::ofstream(scan) << std::string(10000, 's');
  // The second path names a file that does not exist. It does not fail the item: the success event
  // still comes, and the registration checked below lists scan.stl alone.
  ASSERT_TRUE(enqueue_upload_scan_files(pool(), "up1", {scan.string(), (base.path / "gone.stl").string()}, 3));
  trigger("tok");
  // One trigger serves both items, the creation and the upload, so two successes are due. The last
  // event must be one of them, so that no started or progress event is still the newest when the
  // list is read.
  ASSERT_TRUE(wait_until([&] {
    auto n = event_names();
    return !n.empty() && n.back() == "sync_offline_project_synced_success" &&
           std::count(n.begin(), n.end(), "sync_offline_project_synced_success") == 2;
  }));
  std::vector<std::string> sync_events;
  // Progress events depend on how the transfer runs, so they are dropped before comparing. What
  // remains must be started, success, started, success: the upload does not begin until the
  // creation is through.
  for (auto& n : event_names())
    if (n != "upload_file_progress") sync_events.push_back(n);
  EXPECT_EQ(sync_events, (std::vector<std::string>{"sync_offline_project_started", "sync_offline_project_synced_success",
                                                   "sync_offline_project_started",
                                                   "sync_offline_project_synced_success"}));
  EXPECT_EQ(transfer::testing::slurp(storage.store.path / "scan.stl"), std::string(10000, 's'));
  auto adds = calls("/cloud.FileService/AddProjectFiles");
  ASSERT_EQ(adds.size(), adds_before + 1);
  ::cloud::ProjectFilesRequest reg;
  // at(0) throws when the call carried no message, which fails this test with a clear cause where
  // an index would read past the end.
  ASSERT_TRUE(reg.ParseFromString(adds.back().messages.at(0)));
  EXPECT_EQ(reg.project_id(), "up1");
  // The 3 is the last argument given when the files were queued. It has to survive in the queue
  // and come out as the state of the registration.
  EXPECT_EQ(reg.state(), 3);
  ASSERT_EQ(reg.filenames_size(), 1);
  EXPECT_EQ(reg.filenames(0), "scan.stl");
  EXPECT_TRUE(wait_until([&] {
    return testing::sqlite3_shell(file, "SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out ==
           "0\n0\n";
  }));
}

// Queued files that cannot go up fail their item by the file's name and
// count its attempt, however often they are tried: one that states 1 TiB
// (the files beside it are stored and registered), and one whose upload
// URL this program refuses before connecting (a line feed before its
// query), which is no storage outage to wait out.
TEST_F(Cycle, QueuedFilesThatCannotGoUpFailTheirItemAndCountItsAttempt) {
  transfer::testing::PresignServer storage;
  // The object's name is the part of the key after its last slash: "p/q/a.stl" gives "a.stl". A
  // key without a slash is taken whole, because npos + 1 wraps to 0.
  server().handle("/cloud.storage.CloudStorageService/GenerateUploadUrl", [&](const cloud::testing::RecordedCall& c) {
    ::cloud::storage::UploadUrlRequest req;
    req.ParseFromString(c.messages.at(0));
    const std::string name = req.key().substr(req.key().rfind('/') + 1);
    ::cloud::storage::PresignedUrl url;
    url.set_url(name.starts_with("crlf") ? storage.base() + "/" + name + "\r\nINFO forged?X-Amz-Signature=good"
                                         : storage.url(name));
    return Reply{.messages = {url.SerializeAsString()}};
  });
  // The handler refers to the local storage, so it must be gone before storage is. Being declared
  // later, this guard runs first, also when an ASSERT leaves the test early.
  transfer::testing::OnExit unhandle{[] { server().handle("/cloud.storage.CloudStorageService/GenerateUploadUrl", {}); }};
  server().script("/cloud.FileService/FilesExistInProject", Reply{});
  server().script("/cloud.FileService/AddProjectFiles", Reply{});
  const auto adds_before = calls("/cloud.FileService/AddProjectFiles").size();

  ASSERT_TRUE(create_offline_project(pool(), {{"id", "q1"}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                              {"caseName", "C"}, {"createdAt", 1714558830123}}));
  std::ofstream(base.path / "a.stl") << "first";
  std::ofstream(base.path / "b.stl") << "second";
  // Sparse, so the 1 TiB is a stated size and takes no such room on the disk. The item has to be
  // refused by that size, not by reading the file to its end.
  transfer::testing::sparse_file(base.path / "huge.stl", transfer::testing::kTiB);
  std::ofstream(base.path / "crlf.stl") << "forged";
  // The oversized file stands between two good ones, so b.stl reaching the storage shows that a
  // failure does not end the loop over the item's files.
  ASSERT_TRUE(enqueue_upload_scan_files(
      pool(), "q1", {(base.path / "a.stl").string(), (base.path / "huge.stl").string(), (base.path / "b.stl").string()}, 3));
  // Queued last and as an item of its own. Once this item shows its result for a pass, the scan
  // item before it has been dealt with too, which is why the loop below waits for this one alone.
  ASSERT_TRUE(enqueue_upload_design_files(pool(), "q1", {(base.path / "crlf.stl").string()}, 4));
  // Gives the row as sqlite3 prints it, with bars between the columns, such as "failed|1|Upload
  // completed with errors...". An item that has left the queue gives an empty string.
  const auto item = [&](const char* action) {
    return testing::sqlite3_shell(file, std::string("SELECT status, retry_count, error_message FROM sync_queue WHERE "
                                                    "action = '") + action + "'")
        .out;
  };
  // The second trigger takes up the failed items again. The count goes from 1 to 2, so "failed|2"
  // cannot be mistaken for what the first pass left behind.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    trigger("tok");
    ASSERT_TRUE(wait_until([&] { return item("upload_design_files").starts_with("failed|" + std::to_string(pass)); }))
        << item("upload_design_files");
    // The file states 1099511627776 bytes, 1024 to the fourth, against a limit of 5368709120,
    // which is 5 GiB. The text names the file and both numbers, and the empty Duplicates list
    // shows that nothing was passed over as already there.
    EXPECT_EQ(item("upload_scan_files"),
              "failed|" + std::to_string(pass) +
                  "|Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload huge.stl: File too large to "
                  "upload: 1099511627776 bytes (at most 5368709120)\"]\n");
    EXPECT_TRUE(item("upload_design_files")
                    .starts_with("failed|" + std::to_string(pass) +
                                 "|Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload crlf.stl: "
                                 "Failed to upload: error sending request for url ("))
        << item("upload_design_files");
  }
  EXPECT_EQ(transfer::testing::slurp(storage.store.path / "a.stl"), "first");
  EXPECT_EQ(transfer::testing::slurp(storage.store.path / "b.stl"), "second");
  EXPECT_FALSE(std::filesystem::exists(storage.store.path / "crlf.stl"));
  auto adds = calls("/cloud.FileService/AddProjectFiles");
  // Each pass may register the good files again, because the scripted existence reply does not
  // learn of them. So at least one new call is asked for, and the first one after adds_before is
  // the one examined.
  ASSERT_GE(adds.size(), adds_before + 1);
  ::cloud::ProjectFilesRequest reg;
  ASSERT_TRUE(reg.ParseFromString(adds[adds_before].messages.at(0)));
  EXPECT_EQ(std::vector<std::string>(reg.filenames().begin(), reg.filenames().end()),
            (std::vector<std::string>{"a.stl", "b.stl"}));
}

// A queued item whose file is on a share that never answers, from the
// worker's own look-up on or only in its reads, fails at the read idle
// limit with that cause, and the worker goes on with the next item, whose
// local file goes up.
TEST_F(Cycle, AnItemOnADeadShareFailsWithItsCauseAndTheNextGoesUp) {
  using test_support::StallingShare;
  // Cut to half a second so that a stalled read gives up quickly. The guard on the next line puts
  // the usual limit back however the test ends, a skip included, or the tests after this one would
  // run with the short limit.
  runtime::set_read_idle_limit_for_tests(std::chrono::milliseconds(500));
  transfer::testing::OnExit restore{[] { runtime::set_read_idle_limit_for_tests(runtime::kReadIdleLimit); }};
  transfer::testing::PresignServer storage;
  server().handle("/cloud.storage.CloudStorageService/GenerateUploadUrl", [&](const cloud::testing::RecordedCall& c) {
    ::cloud::storage::UploadUrlRequest req;
    req.ParseFromString(c.messages.at(0));
    ::cloud::storage::PresignedUrl url;
    url.set_url(storage.url(req.key().substr(req.key().rfind('/') + 1)));
    return Reply{.messages = {url.SerializeAsString()}};
  });
  transfer::testing::OnExit unhandle{[] { server().handle("/cloud.storage.CloudStorageService/GenerateUploadUrl", {}); }};
  server().script("/cloud.FileService/FilesExistInProject", Reply{});
  server().script("/cloud.FileService/AddProjectFiles", Reply{});
  // The two cases differ in where the stall is met. For dead1 the look-up itself hangs and the
  // item fails as a whole, with the bare message. For dead2 the look-up answers and a read hangs,
  // so the error is listed for that file inside the summary of the upload.
  struct Row {
    const char* id;
    bool reads_only;
    const char* error;
  } rows[] = {{"dead1", false, "Failed to upload slow.stl: reading the file took too long"},
              {"dead2", true,
               "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload slow.stl: Failed to read "
               "file: reading the file took too long\"]"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // Declared before the share that is set up inside it, so the share is taken down before its
    // folder is removed.
    testing::TempDir d;
    StallingShare share(d.path, "/P1", {.stalled = true, .reads_only = row.reads_only});
    if (share.skipped()) GTEST_SKIP() << share.why_not();
    ASSERT_TRUE(share.up()) << share.why_not();
    // The file is written through source(), which is not subject to the stall, while the queued
    // path goes through mount(), which is.
    std::filesystem::create_directories(share.source() / "P1");
    std::ofstream(share.source() / "P1" / "slow.stl") << std::string(100000, 's');
    // Named after the row, giving dead1-fine.stl and dead2-fine.stl, so the object stored by the
    // first case cannot satisfy the check of the second.
    const std::string fine = std::string(row.id) + "-fine.stl";
    std::ofstream(base.path / fine) << "answers";
    ASSERT_TRUE(create_offline_project(pool(), {{"id", row.id}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                                {"caseName", "C"}, {"createdAt", 1714558830123}}));
    ASSERT_TRUE(enqueue_upload_scan_files(pool(), row.id, {(share.mount() / "P1" / "slow.stl").string()}, 3));
    ASSERT_TRUE(enqueue_upload_design_files(pool(), row.id, {(base.path / fine).string()}, 4));
    // Restricted to the row's project because the failed item of dead1 is still in the queue while
    // dead2 runs.
    const auto item = [&](const char* action) {
      return testing::sqlite3_shell(file, std::string("SELECT status, retry_count, error_message FROM sync_queue WHERE "
                                                      "project_id = '") + row.id + "' AND action = '" + action + "'")
          .out;
    };
    trigger("tok");
    // An empty answer for the design files means their item was finished and removed. Both halves
    // are needed: the dead item has failed once, and the item after it, of the same project, was
    // not held back by that.
    ASSERT_TRUE(wait_until([&] {
      return item("upload_design_files").empty() && item("upload_scan_files").starts_with("failed|1|");
    })) << item("upload_scan_files") << item("upload_design_files");
    EXPECT_EQ(item("upload_scan_files"), std::string("failed|1|") + row.error + "\n");
    EXPECT_EQ(transfer::testing::slurp(storage.store.path / fine), "answers");
    // The item has given up, but the blocked reads it left behind are still waiting. Waking the
    // share lets them return, and their count has to fall to zero before the share and its folder
    // go away at the end of the round.
    ASSERT_TRUE(share.wake());
    EXPECT_TRUE(wait_until([] { return runtime::default_stuck_calls().count() == 0; }))
        << "the reads left behind did not end";
  }
}

TEST_F(Cycle, UnreachableCloudEndsThePassWithinAboutThreeSeconds) {
  server().script("/cloud.HealthService/Ping",
                  Reply{.messages = {ping_reply(true)}, .delay = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(create_offline_project(pool(), {{"id", "slow"}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                              {"caseName", "C"}}));
  // Set up before the trigger, since the line it waits for may be written at any moment after the
  // worker wakes.
  log::Capture logs;
  auto t0 = std::chrono::steady_clock::now();
  trigger("tok");
  ASSERT_TRUE(wait_until([&] { return logs.contains("Server unreachable — skipping sync cycle"); }));
  // The cloud answers "healthy" after 5 s: a pass without the 3 s bound would
  // go on and create the project, so the outcome below shows the bound; the
  // time only shows that the check was waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // No event at all, not even a started one: the pass ended at the health check, before it took up
  // an item. The item therefore stays pending with no attempt counted.
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(testing::sqlite3_shell(file, "SELECT status, retry_count FROM sync_queue").out, "pending|0\n");
}

TEST_F(Cycle, FailingCreateCountsRetriesAndHoldsBackLaterItems) {
  // INTERNAL counts as a failed attempt, unlike the codes of the next test, which leave the item
  // pending with its count at 0.
  server().script("/cloud.ProjectService/Create",
                  Reply{.messages = {}, .code = grpc::StatusCode::INTERNAL, .status_message = "maintenance"});
  ASSERT_TRUE(create_offline_project(pool(), {{"id", "f1"}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                              {"caseName", "C"}}));
  auto scan = (base.path / "scan.stl").string();
  std::ofstream(scan) << "solid";
  ASSERT_TRUE(enqueue_upload_scan_files(pool(), "f1", {scan}));
  for (int pass = 1; pass <= 2; ++pass) {
    trigger("tok");
    // A pass yields two events, started and failed, so 2 are due after the first and 4 after the
    // second. The count in the store is awaited as well before the next trigger, because the event
    // alone does not show that the attempt has been written down.
    ASSERT_TRUE(wait_until([&] { return app->events().size() >= static_cast<std::size_t>(2 * pass); }));
    ASSERT_TRUE(wait_until([&] {
      return testing::sqlite3_shell(file, "SELECT retry_count FROM sync_queue WHERE action = 'create_project'").out ==
             std::to_string(pass) + "\n";
    }));
  }
  auto ev = app->events();
  // Exactly four events over two passes, all from the creation: had the upload been tried, it
  // would have added its own. It waits behind the creation because its project does not yet exist
  // in the cloud.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].name, "sync_offline_project_synced_failed");
  EXPECT_EQ(ev[1].payload["projectId"], "f1");
  std::string error = ev[1].payload["error"];
  EXPECT_TRUE(error.starts_with("gRPC create_project failed: status: ")) << error;
  EXPECT_NE(error.find("maintenance"), std::string::npos) << error;
  EXPECT_EQ(testing::sqlite3_shell(file, "SELECT action, status FROM sync_queue ORDER BY id").out,
            "create_project|failed\nupload_scan_files|pending\n");
}

// A cloud refusing for a while (maintenance, an expired token, overload)
// uses up no attempt: once it accepts, the project arrives exactly once. An
// exhausted item of a project still in the store outlives the 30 days.
TEST_F(Cycle, RefusingCloudUsesNoAttemptAndTheProjectArrivesOnce) {
  ASSERT_TRUE(create_offline_project(pool(), {{"id", "r1"}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                              {"caseName", "C"}}));
  ASSERT_TRUE(create_offline_project(pool(), {{"id", "old"}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                              {"caseName", "C"}}));
  // Makes the item of "old" look exhausted and 31 days old by writing to the store directly. This
  // is done before the first trigger, so the worker has not yet taken the item. The status of 0
  // shows that the statement ran.
  ASSERT_EQ(testing::sqlite3_shell(file, "UPDATE sync_queue SET status = 'failed', retry_count = 5, created_at = "
                                         "datetime('now', '-31 days') WHERE project_id = 'old'")
                .status,
            0);
  // Counts creations by the id in the request, so those of other projects, whichever test sent
  // them, do not disturb the count.
  auto is_r1 = [](const cloud::testing::RecordedCall& c) {
    ::cloud::NewProject p;
    return p.ParseFromString(c.messages.at(0)) && p.id() == "r1";
  };
  auto creates_of_r1 = [&] {
    auto all = calls("/cloud.ProjectService/Create");
    return std::count_if(all.begin(), all.end(), is_r1);
  };
  const auto before = creates_of_r1();
  // Six refusals, one more than the five attempts recorded for the exhausted item above. If
  // refusals were counted like failures, r1 would have used up its attempts before the cloud
  // accepts it.
  const grpc::StatusCode refusals[] = {grpc::StatusCode::UNAVAILABLE,        grpc::StatusCode::UNAUTHENTICATED,
                                       grpc::StatusCode::DEADLINE_EXCEEDED,  grpc::StatusCode::RESOURCE_EXHAUSTED,
                                       grpc::StatusCode::CANCELLED,          grpc::StatusCode::UNAVAILABLE};
  int pass = 0;
  for (auto code : refusals) {
    ++pass;
    server().script("/cloud.ProjectService/Create", Reply{.messages = {}, .code = code, .status_message = "refused"});
    trigger("tok");
    // Equality, not "at least": the third pass must bring the count to before + 3, so a pass that
    // sent the creation twice would not go unnoticed.
    ASSERT_TRUE(wait_until([&] { return creates_of_r1() == before + pass; })) << "pass " << pass;
    // The item is in_progress while its call runs. The next trigger waits until it is pending
    // again, or that pass might find nothing to take.
    ASSERT_TRUE(wait_until([&] {
      return testing::sqlite3_shell(file, "SELECT status, retry_count FROM sync_queue WHERE project_id = 'r1'").out ==
             "pending|0\n";
    })) << "pass " << pass;
  }
  for (auto& n : event_names()) EXPECT_NE(n, "sync_offline_project_synced_failed");

  server().script("/cloud.ProjectService/Create", Reply{.messages = {uuid_reply("srv-r1")}});
  trigger("tok");
  ASSERT_TRUE(wait_until([&] {
    return testing::sqlite3_shell(file, "SELECT count(*) FROM sync_queue WHERE project_id = 'r1'").out == "0\n";
  }));
  // Six refused calls and the accepted one make before + 7. A further creation after the success
  // would raise the count and fail here.
  EXPECT_EQ(creates_of_r1(), before + pass + 1);
  auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "sync_offline_project_synced_success"), 1);
  // The success ran the clean-up; the 31-day-old exhausted item stays with its project.
  EXPECT_EQ(testing::sqlite3_shell(file, "SELECT project_id, status, retry_count FROM sync_queue; "
                                         "SELECT project_id FROM project")
                .out,
            "old|failed|5\nold\n");
  // What is left in the store is one failed item with its five attempts used, and it still counts
  // as pending here.
  EXPECT_TRUE(*has_pending_sync_items(pool()));
}

// A process killed while an item is being processed loses nothing: the next
// start puts the item back to pending.
TEST_F(Cycle, KilledProcessMidPassLosesNothing) {
  // The Create stays unanswered until the child has been seen mid-pass and
  // killed, however long the child takes to get there.
  auto hold = std::make_shared<cloud::testing::Gate>();
  server().script("/cloud.ProjectService/Create",
                  Reply{.messages = {uuid_reply("late")}, .delay = std::chrono::minutes(5), .gate = hold});
  testing::TempDir other;
  {
    // The block ends this process's use of the pool before the child opens the same store.
    auto child_pool = init_offline_db_at(other.path);
    ASSERT_TRUE(child_pool);
    ASSERT_TRUE(save_offline_profile(*child_pool, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                                   {"firstname", "f"}, {"companyId", "comp"}}));
    ASSERT_TRUE(create_offline_project(*child_pool, {{"id", "k1"}, {"patientFirstName", "A"},
                                                     {"patientLastName", "B"}, {"caseName", "C"}}));
  }
  auto events = (other.path / "events.txt").string();
  std::string exe = std::string(PELLAM_BINARY_DIR) + "/desktop/tests/offline/offline_sync_child";
  std::string base_arg = other.path.string(), host = server().host();
  // posix_spawn wants writable char pointers and a null at the end. The pointers lead into the
  // strings above, so those must stay unchanged until the call is made.
  std::vector<char*> argv = {exe.data(), base_arg.data(), host.data(), events.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  auto child_file = store_folder(other.path) / "pellam.sqlite";
  // The in_progress mark is committed before the answer comes, so it can be read from outside
  // while the Create hangs. The result is kept and asserted further down: an ASSERT here would
  // return with the child still running and the reply still held.
  bool in_progress = wait_until([&] {
    return testing::sqlite3_shell(child_file, "SELECT status FROM sync_queue").out == "in_progress\n";
  });
  kill(pid, SIGKILL);
  int st = 0;
  // Waits until the child is really gone, so that its locks on the store have been released before
  // the file is used again.
  waitpid(pid, &st, 0);
  hold->open();
  ASSERT_TRUE(in_progress);
  std::ifstream in(events);
  std::string first;
  // The child writes one line per event, the name and then the payload as JSON. This one had
  // reached the file before the kill.
  std::getline(in, first);
  EXPECT_EQ(first, "sync_offline_project_started \"k1\"");

  // Restart: the worker's start recovers the item, which keeps its payload.
  server().script("/cloud.HealthService/Ping", Reply{.messages = {ping_reply(false)}});
  auto restarted = std::make_shared<testing::RecordingApp>();
  Workers restarted_worker;  // ends before `other` is removed
  ASSERT_TRUE(restarted_worker.start(restarted, other.path, default_sync_services()));
  // No trigger is given, so starting the worker is what turns in_progress back to pending. The
  // count stays at 0: being interrupted is not an attempt.
  EXPECT_TRUE(wait_until([&] {
    return testing::sqlite3_shell(child_file, "SELECT status, retry_count FROM sync_queue").out == "pending|0\n";
  }));
  EXPECT_EQ(testing::sqlite3_shell(child_file, "SELECT count(*) FROM project").out, "1\n");
}

// A program killed in the middle of a replay leaves its WAL beside the file:
// the next open finds every project it was told of, and every item the
// killed worker reported synced stays synced.
TEST_F(Cycle, AReplayKilledMidWayLeavesAWalThatTheNextOpenReads) {
  constexpr int kQueued = 200;
  testing::TempDir other;
  std::set<std::string> acknowledged;
  {
    auto child_pool = init_offline_db_at(other.path);
    ASSERT_TRUE(child_pool) << child_pool.error().to_string();
    ASSERT_TRUE(save_offline_profile(*child_pool, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                                   {"firstname", "f"}, {"companyId", "comp"}}));
    for (int i = 0; i < kQueued; ++i) {
      auto id = create_offline_project(*child_pool, {{"id", "w" + std::to_string(i)}, {"patientFirstName", "A"},
                                                     {"patientLastName", "B"}, {"caseName", "C"}});
      ASSERT_TRUE(id) << id.error();
      acknowledged.insert(*id);
    }
    // Closed explicitly because SQLite folds the WAL into the database and removes it when the
    // last connection closes. The check below confirms that, so a WAL found after the kill was
    // left by the child.
    child_pool->close();
  }
  const auto child_file = store_folder(other.path) / "pellam.sqlite";
  const std::string wal = child_file.string() + "-wal";
  ASSERT_FALSE(std::filesystem::exists(wal)) << "the close left its WAL";

  const std::string events = (other.path / "events.txt").string();
  // Reads the child's event file afresh each time and takes the id between the first and the last
  // quote of a success line: sync_offline_project_synced_success "w7" gives w7.
  auto synced = [&] {
    std::set<std::string> out;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("sync_offline_project_synced_success \""))
        out.insert(line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1));
    return out;
  };
  std::string exe = std::string(PELLAM_BINARY_DIR) + "/desktop/tests/offline/offline_sync_child";
  std::string base_arg = other.path.string(), host = server().host(), events_arg = events;
  std::vector<char*> argv = {exe.data(), base_arg.data(), host.data(), events_arg.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Twenty of the 200 is early enough for the kill to fall inside the replay, and late enough for
  // some items to have been written as done.
  const bool mid_way = wait_until([&] { return synced().size() >= 20; });
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(mid_way) << "the child's worker synced " << synced().size();
  // Read again after the child is gone, since it may have reported more between the last poll and
  // the kill. The assertion that follows makes sure that some projects were still unsent.
  const std::set<std::string> reported = synced();
  ASSERT_LT(reported.size(), acknowledged.size()) << "the replay ended before the kill";
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_GT(std::filesystem::file_size(wal), 0u);

  auto reopened = init_offline_db_at(other.path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(child_file.string() + ".check"));
  auto list = list_offline_projects(*reopened);
  ASSERT_TRUE(list) << list.error();
  std::set<std::string> listed;
  for (const auto& p : *list) listed.insert(p.at("id").get<std::string>());
  for (const auto& id : acknowledged) {
    // A reported project may already have been cleaned out of the store, so its absence proves
    // nothing. The others must still be listed, or work that was acknowledged has been lost.
    if (!reported.contains(id)) {
      EXPECT_TRUE(listed.contains(id)) << id << " was lost";
    }
  }
  for (const auto& id : reported) {
    auto row = reopened->fetch_optional("SELECT status FROM sync_queue WHERE project_id = ?", {id});
    ASSERT_TRUE(row) << row.error().debug();
    // A reported item has either been removed already or is still marked synced. Any other status
    // would let a later pass send it a second time. The outer value tells whether the query
    // worked, the inner one whether there is a row.
    if (*row) {
      EXPECT_EQ((**row).text("status").value_or("?"), "synced") << id;
    }
  }
  auto check = reopened->fetch_optional("PRAGMA integrity_check");
  // Two conditions: the query succeeded, and it returned a row. On a sound database that row is
  // the single word "ok".
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((**check).text("integrity_check").value_or("?"), "ok");
  reopened->close();
}

// The cloud of the kill trials: it keeps what it was sent (created projects,
// registered names, the digests of upload keys), answers the existence and
// listing calls from that, and tells which life (token) each call came from.
struct KeepingCloud {
  struct Call {
    std::string token, project, name;
  };
  // Guards the records below. The handlers run on the server's threads, and the test takes the
  // same lock before it reads the results.
  std::mutex mu;
  // Kept as lists in order of arrival, so that repeats stay visible. For a creation the name is
  // empty.
  std::vector<Call> creates, registrations;
  std::map<std::string, std::set<std::string>> registered;
  // Maps a full upload key to the digest sent with it. The listing call rebuilds the same key from
  // its prefix and the file name.
  std::map<std::string, std::string> digest_of_key;
  const transfer::testing::PresignServer& storage;

  // Drops the 7 characters of "Bearer ", so "Bearer life3" gives "life3". A call without the
  // header gives an empty token.
  static std::string token_of(const cloud::testing::RecordedCall& c) {
    auto it = c.metadata.find("authorization");
    return it == c.metadata.end() ? std::string() : it->second.substr(7);
  }

  explicit KeepingCloud(const transfer::testing::PresignServer& st) : storage(st) {
    using cloud::testing::RecordedCall;
    // Creations and registrations are recorded first and answered 15 ms later. A kill within that
    // time leaves the cloud knowing of a call whose answer the child did not get, which is the
    // case the trials are after.
    const auto slow = std::chrono::milliseconds(15);
    server().handle(cloud::path::kCreate, [this, slow](const RecordedCall& c) {
      ::cloud::NewProject p;
      p.ParseFromString(c.messages.at(0));
      std::lock_guard lk(mu);
      creates.push_back({token_of(c), p.id(), ""});
      return Reply{.messages = {uuid_reply("srv-" + p.id())}, .delay = slow};
    });
    server().handle(cloud::path::kFilesExistInProject, [this](const RecordedCall& c) {
      ::cloud::FilesExistRequest req;
      req.ParseFromString(c.messages.at(0));
      ::cloud::FileExistenceResponse r;
      std::lock_guard lk(mu);
      // Looking up a project not seen before adds an empty set for it, so a new project has no
      // existing names to report.
      for (const auto& n : req.filenames())
        if (registered[req.project_id()].contains(n)) r.add_existing_filenames(n);
      return Reply{.messages = {r.SerializeAsString()}};
    });
    server().handle(cloud::path::kAddProjectFiles, [this, slow](const RecordedCall& c) {
      ::cloud::ProjectFilesRequest req;
      req.ParseFromString(c.messages.at(0));
      std::lock_guard lk(mu);
      // The list gets an entry for each registration, while the set would hide a second one of the
      // same name. The test counts from the list; the existence and listing calls answer from the
      // set.
      for (const auto& n : req.filenames()) {
        registrations.push_back({token_of(c), req.project_id(), n});
        registered[req.project_id()].insert(n);
      }
      return Reply{.messages = {::cloud::Empty().SerializeAsString()}, .delay = slow};
    });
    server().handle(cloud::path::kGenerateUploadUrl, [this](const RecordedCall& c) {
      ::cloud::storage::UploadUrlRequest req;
      req.ParseFromString(c.messages.at(0));
      std::lock_guard lk(mu);
      digest_of_key[req.key()] = req.sha256();
      ::cloud::storage::PresignedUrl u;
      // The stored object is named by the last part of the key alone, without the project. Files
      // of different projects need different names, or one would overwrite the other.
      u.set_url(storage.url(req.key().substr(req.key().rfind('/') + 1)));
      return Reply{.messages = {u.SerializeAsString()}};
    });
    server().handle(cloud::path::kGenerateDownloadUrl, [this](const RecordedCall& c) {
      ::cloud::storage::DownloadUrlRequest req;
      req.ParseFromString(c.messages.at(0));
      // The last part of the prefix is taken as the project: "a/b/k3" lists the names registered
      // for k3. The hash is added where an upload URL was asked for under the same key.
      const std::string project = req.prefix().substr(req.prefix().rfind('/') + 1);
      ::cloud::storage::DownloadResponse r;
      std::lock_guard lk(mu);
      for (const auto& n : registered[project]) {
        auto* o = r.add_resp();
        o->set_url(storage.url(n));
        auto d = digest_of_key.find(req.prefix() + "/" + n);
        if (d != digest_of_key.end()) o->set_hash(d->second);
      }
      return Reply{.messages = {r.SerializeAsString()}};
    });
  }
  // Back to the scripted replies for the tests that follow.
  ~KeepingCloud() {
    // The handlers set above refer to this object, so they must be replaced before its members are
    // destroyed. The replacements hold a copy of the method name and nothing from here.
    for (const char* m : {cloud::path::kCreate, cloud::path::kFilesExistInProject, cloud::path::kAddProjectFiles,
                          cloud::path::kGenerateUploadUrl, cloud::path::kGenerateDownloadUrl})
      server().handle(m, [m = std::string(m)](const cloud::testing::RecordedCall&) { return server().reply_for(m); });
  }
};

// kill -9 at 100 random moments of a child making sync passes, each life
// after one more project (creation and scan upload) was queued. Nothing may
// be lost; a project may be created twice only when the life that created
// it was killed before it marked the item synced; no file is registered twice.
TEST_F(Cycle, KillTrialsLoseNothingAndDuplicateOnlyBeforeSynced) {
  constexpr int kTrials = 100;
  std::random_device rd;
  unsigned seed = rd();
  if (const char* s = std::getenv("PELLAM_KILL_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::cout << "kill trials: seed " << seed << " (set PELLAM_KILL_SEED to repeat)" << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 rng(seed);
  // Both ends count. At 0 ms the child is killed as it starts; later moments fall in or between
  // its passes.
  std::uniform_int_distribution<int> moment_ms(0, 700);

  transfer::testing::PresignServer storage;
  KeepingCloud cloud(storage);
  // One folder for the whole run: each life takes over the store as the killed one left it,
  // together with what was not finished.
  testing::TempDir other;
  const std::string exe = std::string(PELLAM_BINARY_DIR) + "/desktop/tests/offline/offline_sync_child";
  const auto child_file = store_folder(other.path) / "pellam.sqlite";
  // The token does double duty. It is what the cloud sees in the authorization header, and it
  // names the life's event file, so a recorded call can be matched with what that same life
  // reported.
  auto life = [&](const std::string& token) {
    std::string base_arg = other.path.string(), host = server().host(),
                events = (other.path / ("events-" + token + ".txt")).string(), tok = token, repeat = "repeat";
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), base_arg.data(), host.data(), events.data(),
                               tok.data(), repeat.data(), nullptr};
    pid_t pid = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must give back
    // the pid.
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  auto end_life = [](pid_t pid) {
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
  };
  // Opens the store between two lives, adds a creation and a scan upload, and closes it before the
  // next child starts. The profile is saved with the first project and then stays in the store. A
  // failed ASSERT leaves this lambda only, not the test.
  auto queue_project = [&](int i) {
    auto p = init_offline_db_at(other.path);
    ASSERT_TRUE(p);
    if (i == 0) {
      ASSERT_TRUE(save_offline_profile(*p, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                            {"firstname", "f"}, {"companyId", "comp"}}));
    }
    const std::string id = "k" + std::to_string(i);
    ASSERT_TRUE(create_offline_project(*p, {{"id", id}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                            {"caseName", "C"}, {"createdAt", 1714558830123}}));
    const auto scan = other.path / ("scan-" + id + ".stl");
    // The content differs from project to project, so a mixed-up or cut-off upload shows in the
    // final comparison. For i = 2 it is "solid k2" and 194 times x, 202 bytes.
    std::ofstream(scan) << "solid " << id << std::string(static_cast<std::size_t>(i) * 97, 'x');
    ASSERT_TRUE(enqueue_upload_scan_files(*p, id, {scan.string()}, 3));
    p->close();
  };

  // Up to kTrials kills within a time budget, so a loaded machine runs fewer
  // trials instead of running out of the test's time.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int trials = 0;
  for (; trials < kTrials && std::chrono::steady_clock::now() < budget_end; ++trials) {
    const int i = trials;
    queue_project(i);
    pid_t pid = life("life" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    end_life(pid);
  }
  // A last life that is left to finish.
  pid_t pid = life("final");
  // Waits longer than elsewhere because this life may have to work off what many killed ones left.
  // The child is ended before the result is asserted, so a failure leaves no process behind.
  const bool drained = wait_until(
      [&] { return testing::sqlite3_shell(child_file, "SELECT count(*) FROM sync_queue").out == "0\n"; },
      std::chrono::seconds(240));
  end_life(pid);
  ASSERT_TRUE(drained) << testing::sqlite3_shell(child_file, "SELECT project_id, action, status, retry_count, "
                                                             "error_message FROM sync_queue")
                              .out;

  // A handler for a call of a killed child may still be running, so the records are read under the
  // lock.
  std::lock_guard lk(cloud.mu);
  std::map<std::string, std::vector<std::string>> lives_creating;
  // Gives the lives that created a project in order of arrival. A list of life3 and life4 for k3
  // means one duplicate.
  for (const auto& c : cloud.creates) lives_creating[c.project].push_back(c.token);
  std::map<std::pair<std::string, std::string>, int> registrations;
  for (const auto& r : cloud.registrations) ++registrations[{r.project, r.name}];
  int duplicate_creates = 0;
  for (int i = 0; i < trials; ++i) {
    const std::string id = "k" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_FALSE(lives_creating[id].empty()) << "never created";
    const std::string name = "scan-" + id + ".stl";
    // The inner parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((registrations[{id, name}]), 1);
    EXPECT_EQ(transfer::testing::slurp(storage.store.path / name), transfer::testing::slurp(other.path / name));
    const auto& lives = lives_creating[id];
    duplicate_creates += static_cast<int>(lives.size()) - 1;
    // Every creation but the last was answered to a life that was killed
    // before it recorded the success.
    for (std::size_t k = 0; k + 1 < lives.size(); ++k) {
      EXPECT_NE(lives[k], lives[k + 1]) << "created twice in one life";
      const std::string events = transfer::testing::slurp(other.path / ("events-" + lives[k] + ".txt"));
      EXPECT_EQ(events.find("sync_offline_project_synced_success \"" + id + "\""), std::string::npos)
          << "created again after " << lives[k] << " had synced it";
    }
  }
  std::cout << "kill trials: " << trials << " kills, " << cloud.creates.size() << " creations for " << trials
            << " projects, " << duplicate_creates << " duplicate creations (killed after Create, before synced), "
            << cloud.registrations.size() << " registrations" << std::endl;
}

// The store on a small disk (a tmpfs in the test's own mount namespace)
// that is full before a replay or fills during one: a mark the store
// refuses holds the item back, so by the cloud's own count no project is
// created twice, neither while the disk is full nor once room is back and
// the rest goes. The same replay with room is the control.
TEST(CycleOnASmallDisk, ADiskThatFillsDuringAReplaySendsNoCreationTwice) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  constexpr int kQueued = 400;
  server().script("/cloud.HealthService/Ping", Reply{.messages = {ping_reply(true)}});
  // The handler set inside the loop refers to variables of the loop, so it has to be removed
  // before a later test makes a Create call.
  transfer::testing::OnExit unhandle{[] { server().handle("/cloud.ProjectService/Create", {}); }};
  // Counts creations per project id from the server's record. That record also holds the earlier
  // cases, so the prefix, such as "fills-", picks out those of the current one.
  auto creates_of = [](const std::string& prefix) {
    std::map<std::string, int> n;
    for (const auto& c : server().calls()) {
      if (c.method != "/cloud.ProjectService/Create" || c.messages.empty()) continue;
      ::cloud::NewProject p;
      if (p.ParseFromString(c.messages[0]) && p.id().starts_with(prefix)) ++n[p.id()];
    }
    return n;
  };
  struct Case {
    const char* name;
    bool full_before = false;  // no room from the start (the WAL empty)
    int fill_at = 0;           // the Create call that fills it; 0: never
  };
  // The first case has room throughout, the second no room from the first mark on, and the third
  // runs out at the 60th of 400 creations.
  for (const Case& c : {Case{"room"}, Case{"full-before", true}, Case{"fills", false, 60}}) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string(c.name) + "-";
    testing::TempDir outer;
    const auto disk = outer.path / "disk";
    std::filesystem::create_directories(disk);
    testing::TmpfsMount mount(disk, "24m");
    if (!mount.in_force) GTEST_SKIP() << "no tmpfs can be mounted here: " << mount.unavailable;
    const auto file = store_folder(disk) / "pellam.sqlite";
    {
      auto queued = init_offline_db_at(disk);
      ASSERT_TRUE(queued) << queued.error().to_string();
      ASSERT_TRUE(save_offline_profile(*queued, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                                 {"firstname", "f"}, {"companyId", "comp"}}));
      for (int i = 0; i < kQueued; ++i)
        ASSERT_TRUE(create_offline_project(*queued, {{"id", prefix + std::to_string(i)}, {"patientFirstName", "A"},
                                                     {"patientLastName", "B"}, {"caseName", "C"}}));
      queued->close();  // the replay starts on an empty WAL
    }
    std::atomic<int> seen{0};
    server().handle("/cloud.ProjectService/Create", [&](const cloud::testing::RecordedCall&) {
      // The count is raised before it is compared, so it starts at 1 and a fill_at of 0 is not
      // met. At 60 the disk fills before the answer goes out: the creation has been accepted, but
      // the mark for its outcome meets a full disk.
      if (++seen == c.fill_at) testing::fill_disk(disk, 0);
      return Reply{.messages = {uuid_reply("srv")}};
    });
    log::Capture logs(log::Level::Warn);
    auto app = std::make_shared<testing::RecordingApp>();
    // Declared after the mount and the app, so that if an ASSERT leaves the loop the worker ends
    // first and no longer holds the store open when the disk is unmounted.
    Workers workers;
    ASSERT_TRUE(workers.start(app, disk, default_sync_services()));
    auto replay = [&] {
      app->state<SyncTokenCache>()->set("tok");
      app->state<SyncWakeSignal>()->signal();
    };
    // Filled after the store was opened, so the start has room and the first thing to fail is a
    // mark.
    if (c.full_before) testing::fill_disk(disk, 0);
    replay();
    if (c.full_before || c.fill_at) {
      // A pass ends at the first mark refused (with the current store; a
      // store that makes room in its WAL may refuse none once it has one).
      const bool refused =
          wait_until([&] { return logs.contains("the store refused") || seen.load() >= kQueued; }) &&
          logs.contains("the store refused");
      if (c.full_before) {
        ASSERT_TRUE(refused) << "the full disk refused no mark";
        // The in_progress mark is written before the call is made. With no room for it the
        // creation is not sent, so the count of calls stays at 0.
        EXPECT_EQ(seen.load(), 0) << "sent without its in_progress mark";
      }
      if (refused) {
        const int sent = seen.load();
        replay();  // a pass while the disk is still full sends nothing more
        // That nothing happens cannot be polled for, so the pass gets a fixed two seconds in which
        // a wrongly repeated creation would show.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(seen.load(), sent);
        EXPECT_LT(sent, kQueued);
      }
      for (const auto& [id, n] : creates_of(prefix)) EXPECT_EQ(n, 1) << id << " created " << n << " times";
      // Frees the disk, and the trigger after it starts the pass that has to deliver the rest.
      std::filesystem::remove(disk / "filler");
      replay();
    }
    ASSERT_TRUE(wait_until([&] {
      return testing::sqlite3_shell(file, "SELECT count(*) FROM sync_queue;").out == "0\n";
    })) << testing::sqlite3_shell(file, "SELECT status, count(*) FROM sync_queue GROUP BY status;").out;
    const auto creates = creates_of(prefix);
    // 400 different ids with one creation each: nothing was left out, and nothing was sent again
    // for the mark that had been refused.
    EXPECT_EQ(creates.size(), static_cast<std::size_t>(kQueued));
    for (const auto& [id, n] : creates) EXPECT_EQ(n, 1) << id << " created " << n << " times";
    // The worker must have let go of the store before its integrity is checked and the disk is
    // unmounted at the end of the round.
    workers.stop();
    EXPECT_EQ(testing::sqlite3_shell(file, "PRAGMA integrity_check").out, "ok\n");
  }
}

TEST(OfflineStartup, FailureWritesTheLineOnStandardError) {
  testing::TempDir base;
  std::filesystem::create_directories(base.path / "Norvik" / "Pellam");
  // A plain file stands where the store needs a folder, so creating that folder fails. The message
  // must name this step after the general text.
  std::ofstream(base.path / "Norvik" / "Pellam" / "db") << "x";
  auto app = std::make_shared<testing::RecordingApp>();
  ::testing::internal::CaptureStderr();
  Workers workers;
  auto r = workers.start(app, base.path, SyncServices{});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_TRUE(err.starts_with("Failed to initialize Offline sqlite database: Failed to create app data directory: "))
      << err;
  EXPECT_TRUE(err.ends_with("\n"));
  // A failed start leaves no pool in the app's state, so commands that need one report an error
  // instead of working on a half-opened store.
  EXPECT_EQ(app->try_state<DbPool>(), nullptr);

  ::testing::internal::CaptureStderr();
  // Without a base folder there is no path to try, so the message stops at that cause and has no
  // system error behind it.
  auto none = workers.start(app, std::nullopt, SyncServices{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to initialize Offline sqlite database: Failed to get app data directory\n");
  EXPECT_FALSE(none);
}

TEST(OfflineCommands, BodiesUseTheManagedPool) {
  command::CommandBodies bodies;
  register_offline_commands(bodies);
  auto app = std::make_shared<testing::RecordingApp>();
  // No store has been started for this app yet, so there is no pool to use. The command must
  // answer with an error text the caller can show, not dereference an empty pointer.
  auto missing = bodies.get_offline_profile(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `db` on command `get_offline_profile`. You must call `.manage()` before "
            "using this command");

  testing::TempDir base;
  Workers workers;
  // The same app is used as for the failed call above: the bodies look the pool up when they are
  // called, so registering them before the start is fine.
  ASSERT_TRUE(workers.start(app, base.path, SyncServices{}));
  EXPECT_NE(app->try_state<SyncTokenCache>(), nullptr);
  EXPECT_NE(app->try_state<SyncWakeSignal>(), nullptr);
  // The cache exists from the start but holds no token until one is handed over.
  EXPECT_FALSE(app->try_state<SyncTokenCache>()->get().has_value());
  ASSERT_TRUE(bodies.save_offline_profile(app, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                                {"firstname", "f"}, {"companyId", "c"}}));
  auto id = bodies.create_offline_project(app, {{"patientFirstName", "A"}, {"patientLastName", "B"}, {"caseName", "C"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(json::parse(bodies.list_offline_projects(app)->text).size(), 1u);
  EXPECT_EQ(json::parse(bodies.get_offline_project(app, *id)->text)["id"], *id);
  EXPECT_TRUE(*bodies.has_pending_sync_items(app));
  ASSERT_TRUE(bodies.update_offline_project_state(app, *id, 3));
  // An unknown id is reported as an error and is not silently accepted as an update of no rows.
  EXPECT_EQ(bodies.update_offline_project_state(app, "x", 3).error(), "Project not found: x");
  ASSERT_TRUE(bodies.create_offline_company(app, {{"id", "c"}, {"name", "n"}}));
  EXPECT_EQ((*bodies.get_offline_company(app, "c"))["name"], "n");
  ASSERT_TRUE(bodies.clear_offline_company_data(app, "c"));
  ASSERT_TRUE(bodies.update_offline_project(app, {{"id", *id}, {"patientFirstName", "A"}, {"patientLastName", "B"},
                                                  {"caseName", "D"}}));
  ASSERT_TRUE(bodies.delete_offline_project(app, *id));
  ASSERT_TRUE(bodies.clear_offline_project_data(app));
  ASSERT_TRUE(bodies.clear_offline_profile_data(app));
  // A missing profile is a successful answer of JSON null. This differs from the first call of the
  // test, where it was the store that was missing.
  EXPECT_EQ(*bodies.get_offline_profile(app), json(nullptr));
}

}  // namespace
}  // namespace pellam::offline
