// Processing of queued items and the worker's passes, with the cloud and the
// transfer replaced by scripted functions (the real ones: e2e tests).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "apphandle/managed_state.hpp"
#include "log/capture.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "offline/sync_worker.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
using testing::RecordingApp;
using testing::Store;

// The services it hands out record a call first and then answer with the scripted result, so the
// lists count attempts, failed ones included. A test sets the error and outage members between
// calls to choose the next answer.
struct Scripted {
  // Held by the create and upload functions while they run. The tests read the lists without it,
  // once the processing call has returned.
  std::mutex mu;
  std::vector<model::NewProject> created;
  // The order here is project, paths, state, token, which is not the order of the service's
  // arguments. The std::get indexes in the tests rely on it.
  std::vector<std::tuple<model::Project, std::vector<std::string>, std::int32_t, std::string>> uploads;
  std::optional<std::string> create_error;
  std::optional<std::string> upload_error;
  // Read only when the matching error text is set; on its own an outage flag changes nothing.
  bool create_outage = false, upload_outage = false;
  // Called with `mu` held, so it may change the store but must not call the create or upload
  // service: the mutex is not recursive and the call would block for good.
  std::function<void()> during_upload;
  std::function<std::expected<bool, std::string>()> health = [] { return true; };

  // The returned functions capture `this`, and copies of them do too, so this object must stay
  // alive and in place as long as anything can call them.
  SyncServices services() {
    SyncServices s;
    s.health_check = [this] { return health(); };
    s.create_project = [this](const std::string&, model::NewProject p) -> std::expected<std::string, CloudStepError> {
      std::lock_guard lk(mu);
      created.push_back(std::move(p));
      if (create_error) return std::unexpected(CloudStepError(*create_error, create_outage));
      return std::string("server-1");
    };
    s.upload_files = [this](AppHandlePtr, const std::string& token, const model::Project& p,
                            const std::vector<std::string>& paths, std::int32_t state) -> std::expected<void, CloudStepError> {
      std::lock_guard lk(mu);
      uploads.emplace_back(p, paths, state, token);
      // Runs after the call is recorded and before its result is chosen, so what it does to the
      // queue happens while the item is being sent, whether the upload then succeeds or fails.
      if (during_upload) during_upload();
      if (upload_error) return std::unexpected(CloudStepError(*upload_error, upload_outage));
      return {};
    };
    return s;
  }
};

// Each test gets its own store, recording app and scripted cloud, so ids and queue contents never
// carry over from one test to the next. Store::open throws when the store does not open.
struct Worker : ::testing::Test {
  Store s = Store::open();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  Scripted cloud;

  void SetUp() override {
    // Creations need a profile, so this comes before any create(). Its companyId turns up as the
    // creator of the projects, which the state dump test checks.
    ASSERT_TRUE(save_offline_profile(s.pool, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                              {"firstname", "f"}, {"companyId", "comp"}}));
  }
  // Members in `extra` replace those of the same name in the base project. Each creation also
  // queues a create_project item, which the tests then fetch with item().
  std::string create(const std::string& id, json extra = json::object()) {
    json p = {{"id", id}, {"patientFirstName", "A"}, {"patientLastName", "B"}, {"caseName", "C"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    auto r = create_offline_project(s.pool, p);
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }
  // Returns a copy of the row as it is now; later changes to the row do not show in it, so the
  // tests call it again after processing. The row must exist, since the result is dereferenced
  // even after a failed expectation.
  SyncQueueItem item(const std::string& project, const std::string& action) {
    auto row = s.pool.fetch_optional("SELECT * FROM sync_queue WHERE project_id = ? AND action = ?", {project, action});
    EXPECT_TRUE(row && *row);
    return *SyncQueueItem::from_row(**row);
  }
  // Payloads are dumped as JSON, so a plain project id appears in quotes:
  // sync_offline_project_started "p1".
  std::string events() {
    std::string out;
    for (auto& e : app->events()) out += e.name + " " + e.payload.dump() + "\n";
    return out;
  }
  // The stream is a temporary and is closed at the end of its statement, so the file is complete
  // before its path is returned.
  std::string file(const std::string& name) {
    auto p = s.dir.path / name;
    std::ofstream(p) << "data";
    return p.string();
  }
};

TEST_F(Worker, CreateSuccessSendsEventsAndCleansUp) {
  log::Capture logs;
  create("p1", {{"projectType", {{"oneofKind", "freeMode"}, {"freeMode", json::object()}}}, {"createdAt", 1000}});
  // The result tells the pass whether to stop. A success returns false, so the pass may go on to
  // the next item.
  bool stop = process_sync_item(item("p1", "create_project"), "tok", s.pool, app, cloud.services());
  EXPECT_FALSE(stop);
  ASSERT_EQ(cloud.created.size(), 1u);
  EXPECT_EQ(cloud.created[0].id, "p1");
  EXPECT_EQ(cloud.created[0].created_at, 1000);
  EXPECT_TRUE(cloud.created[0].project_type.has_value());
  EXPECT_EQ(events(),
            "sync_offline_project_started \"p1\"\nsync_offline_project_synced_success \"p1\"\n");
  // With nothing else queued for the project, its success removes the project row as well as the
  // queue item.
  EXPECT_EQ(s.sql("SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out, "0\n0\n");
  EXPECT_TRUE(logs.contains("Synced offline project p1 → server ID: server-1"));
  EXPECT_TRUE(logs.contains("Sync OK: create_project for project p1"));
  EXPECT_TRUE(logs.contains("Cleaned up 1 fully-synced offline projects from local DB"));
  // The logged text has the stored members renamed, caseName to case_name, and an empty list for
  // the bridges that the page did not send.
  EXPECT_TRUE(logs.contains("Converted payload for gRPC: {\n  \"bridges\": [],\n  \"case_name\": \"C\","));
}

TEST_F(Worker, CreateSuccessKeepsAProjectWithPendingUploads) {
  create("p1");
  // The path need not exist: only the creation is processed here, and the upload item just has to
  // be waiting in the queue. Deleting the project now would leave that upload with no project to
  // belong to.
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p1", {"/x"}));
  EXPECT_FALSE(process_sync_item(item("p1", "create_project"), "tok", s.pool, app, cloud.services()));
  EXPECT_EQ(s.sql("SELECT count(*) FROM project; SELECT action, status FROM sync_queue;").out,
            "1\nupload_scan_files|pending\n");
}

TEST_F(Worker, CreateFailures) {
  // An empty payload keeps the one the creation stored, so that case fails at the cloud. The other
  // three script no cloud error, so their failure can only come from reading the payload.
  struct Case {
    std::string payload;
    std::optional<std::string> cloud_error;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {"not json", {}, "Bad payload: "},
      {R"({"id":"p1","patientFirstName":"A","patientLastName":"B","caseNumber":"","caseName":"C","caseType":0,"teeth":[],"bridges":[],"scannerDataSource":""})",
       {}, "Bad payload structure: missing field `notes`"},
      {R"({"patientFirstName":"A"})", {}, "Bad payload structure: missing field `id`"},
      {"", "status: Unavailable, message: down", "gRPC create_project failed: status: Unavailable, message: down"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new project for each case gives a fresh item, which is why the retry count is 1 every time
    // and does not add up over the cases.
    std::string id = "f" + std::to_string(n++);
    create(id);
    if (!c.payload.empty()) {
      // The change must precede item(), because processing works on the payload in the item it is
      // given and does not use the row's current one.
      ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET payload = ? WHERE project_id = ?", {c.payload, id}));
    }
    cloud.create_error = c.cloud_error;
    // Drops the events of the earlier cases, so that exactly two are left: the start and the
    // failure.
    app->clear();
    log::Capture logs;
    // True ends the pass: a creation that failed stops it, while a failed upload, as tested below,
    // does not.
    EXPECT_TRUE(process_sync_item(item(id, "create_project"), "tok", s.pool, app, cloud.services()));
    auto it = item(id, "create_project");
    EXPECT_EQ(it.status, "failed");
    EXPECT_EQ(it.retry_count, 1);
    ASSERT_TRUE(it.error_message);
    EXPECT_TRUE(it.error_message->starts_with(c.error_prefix)) << *it.error_message;
    auto ev = app->events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].name, "sync_offline_project_synced_failed");
    // The failure event carries an object, unlike the other two, whose payload is the bare project
    // id. Its error is the same text that the row keeps.
    EXPECT_EQ(ev[1].payload.dump(), json({{"error", *it.error_message}, {"projectId", id}}).dump());
    EXPECT_TRUE(ev[1].payload.dump().starts_with("{\"error\":"));
    EXPECT_TRUE(logs.contains("Sync FAILED: create_project for project " + id + " — " + *it.error_message));
  }
  // Members NewProject does not define are skipped.
  cloud.create_error.reset();
  create("extra", {{"creatorId", "x"}, {"state", 3}});
  EXPECT_FALSE(process_sync_item(item("extra", "create_project"), "tok", s.pool, app, cloud.services()));
}

TEST_F(Worker, UploadItems) {
  // One path that exists, used where a case must get beyond the check for files on disk.
  std::string present = file("scan.stl");
  // A row with NULL creator and a created-at just after 1970.
  ASSERT_EQ(s.sql("INSERT INTO project (project_id, case_number, creator_id, notes, created_at, patient_first_name, "
                  "patient_last_name, state) VALUES ('u1', 'N', NULL, '', '1970-01-01 00:00:00.250', 'A', 'B', 3)")
                .status,
            0);
  // Of the three paths only the first is dropped. The check is for existence alone, so the folder
  // passes it too, and one missing file does not fail the item.
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "u1", {"/gone/1", present, s.dir.path.string()}));
  EXPECT_FALSE(process_sync_item(item("u1", "upload_scan_files"), "tok", s.pool, app, cloud.services()));
  ASSERT_EQ(cloud.uploads.size(), 1u);
  // These names refer into the vector, and a further upload may move its elements, so they are
  // used only before the next one.
  auto& [p, paths, state, token] = cloud.uploads[0];
  EXPECT_EQ(p.id, "u1");
  EXPECT_EQ(p.creator_id, "");
  // The stored text becomes milliseconds since 1970, sent as a string: 00:00:00.250 on the first
  // day gives "250".
  EXPECT_EQ(p.created_at, "250");
  EXPECT_EQ(p.state, 3);
  EXPECT_EQ(p.case_number, "N");
  EXPECT_EQ(paths, (std::vector<std::string>{present, s.dir.path.string()}));
  // Scan files go out with state 3 here; the design files at the end of the test go out with 4.
  EXPECT_EQ(state, 3);
  EXPECT_EQ(token, "tok");
  EXPECT_EQ(s.sql("SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out, "0\n0\n");

  struct Case {
    std::string project, action, payload;
    std::string error;
  };
  // A project put in by plain SQL has no create_project item, so the upload under test is the only
  // work it has.
  ASSERT_EQ(s.sql("INSERT INTO project (project_id, case_number, notes, created_at, patient_first_name, "
                  "patient_last_name) VALUES ('u2', '', '', '1969-12-31 23:59:59', 'A', 'B')")
                .status,
            0);
  // A list that is empty and one whose files are all gone end in the same error, worded by action.
  // The project "nobody" is given a file that exists, so that only the lookup of the project can
  // fail.
  std::vector<Case> cases = {
      {"u2", "upload_design_files", "[\"/gone\"]", "No design files found on disk — may have been cleaned up"},
      {"u2", "upload_scan_files", "[]", "No scan files found on disk — may have been cleaned up"},
      {"u2", "upload_scan_files", "{}", "Bad payload: invalid type: map, expected a sequence"},
      {"u2", "upload_scan_files", "[1]", "Bad payload: invalid type: integer `1`, expected a string"},
      {"nobody", "upload_scan_files", "[\"" + present + "\"]", "Project nobody not found in local DB"},
      {"u2", "rename", "{}", "Unknown sync action: rename"},
  };
  for (const auto& c : cases) {
    // Several cases share project and action, and item() finds a row by that pair, so the previous
    // case's row has to go first.
    ASSERT_TRUE(s.pool.execute("DELETE FROM sync_queue"));
    ASSERT_TRUE(s.pool.execute("INSERT INTO sync_queue (project_id, action, payload) VALUES (?, ?, ?)",
                               {c.project, c.action, c.payload}));
    // None of these failures ends the pass, not even the unknown action: false lets the items
    // behind it have their turn.
    EXPECT_FALSE(process_sync_item(item(c.project, c.action), "tok", s.pool, app, cloud.services()));
    auto it = item(c.project, c.action);
    EXPECT_EQ(it.status, "failed");
    EXPECT_EQ(it.error_message.value_or(""), c.error);
  }

  // The transfer's own error text is the item's error, unchanged.
  ASSERT_TRUE(s.pool.execute("DELETE FROM sync_queue"));
  ASSERT_TRUE(enqueue_upload_design_files(s.pool, "u2", {present}));
  cloud.upload_error = "Failed to upload: boom";
  EXPECT_FALSE(process_sync_item(item("u2", "upload_design_files"), "tok", s.pool, app, cloud.services()));
  EXPECT_EQ(item("u2", "upload_design_files").error_message.value_or(""), "Failed to upload: boom");
  EXPECT_EQ(std::get<2>(cloud.uploads.back()), 4);
  // One second before 1970 is kept as a negative number: 23:59:59 on the day before gives -1000.
  EXPECT_EQ(std::get<0>(cloud.uploads.back()).created_at, "-1000");
}

TEST_F(Worker, CloudOutageLeavesTheItemAsItWasAndEndsThePass) {
  create("c");
  std::string f = file("a.stl");
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "c", {f}));
  // The upload starts out as an earlier failure with two retries and its own error text. Were it
  // pending with no retries, an outage that reset the item could not be told from one that
  // restored it.
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET status = 'failed', retry_count = 2, error_message = 'old' "
                             "WHERE action = 'upload_scan_files'"));
  cloud.create_error = "status: Unavailable, message: \"maintenance\"";
  cloud.create_outage = true;
  cloud.upload_error = "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload: refused\"]";
  cloud.upload_outage = true;
  log::Capture logs;
  EXPECT_TRUE(process_sync_item(item("c", "create_project"), "tok", s.pool, app, cloud.services()));
  // An outage during an upload also returns true, where a counted upload failure returns false:
  // with the cloud away, the items behind it would fare no better.
  EXPECT_TRUE(process_sync_item(item("c", "upload_scan_files"), "tok", s.pool, app, cloud.services()));
  // Each row is back to the values it had before processing, including the failed status and the
  // old error, so an outage uses up no retry.
  EXPECT_EQ(s.sql("SELECT action, status, retry_count, quote(error_message) FROM sync_queue ORDER BY id").out,
            "create_project|pending|0|NULL\nupload_scan_files|failed|2|'old'\n");
  // Two items of the same project were begun, hence two start events. No failure event follows, as
  // nothing was counted as failed.
  EXPECT_EQ(events(), "sync_offline_project_started \"c\"\nsync_offline_project_started \"c\"\n");
  EXPECT_TRUE(logs.contains("Cloud unavailable — create_project for project c stays queued: gRPC create_project "
                            "failed: status: Unavailable"));
  EXPECT_FALSE(logs.contains("Sync FAILED"));

  // Any other failure counts.
  cloud.create_outage = false;
  // The error text is still the one about maintenance. Only the flag has changed, so it is the
  // flag and not the wording that decides whether a retry is counted.
  EXPECT_TRUE(process_sync_item(item("c", "create_project"), "tok", s.pool, app, cloud.services()));
  EXPECT_EQ(s.sql("SELECT status, retry_count FROM sync_queue WHERE action = 'create_project'").out, "failed|1\n");
}

// A payload stored that deep (before the bridge refused such calls) fails
// its item instead of the worker's stack, pass after pass.
TEST_F(Worker, DeeplyNestedStoredPayloadFailsItsItem) {
  create("deep");
  const std::string deep = "{\"id\":\"deep\",\"notes\":" + std::string(45000, '[') + std::string(45000, ']') + "}";
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET payload = ? WHERE project_id = 'deep'", {deep}));
  // The outer bracket and the 200 inside it nest 201 levels deep, far fewer than the 45000 above,
  // and this too is over the limit.
  ASSERT_TRUE(s.pool.execute("INSERT INTO sync_queue (project_id, action, payload) VALUES ('deep', "
                             "'upload_scan_files', ?)",
                             {"[" + std::string(200, '[') + std::string(200, ']') + "]"}));
  EXPECT_TRUE(process_sync_item(item("deep", "create_project"), "tok", s.pool, app, cloud.services()));
  EXPECT_FALSE(process_sync_item(item("deep", "upload_scan_files"), "tok", s.pool, app, cloud.services()));
  EXPECT_EQ(s.sql("SELECT action, status, error_message FROM sync_queue ORDER BY id").out,
            "create_project|failed|Bad payload: recursion limit exceeded\n"
            "upload_scan_files|failed|Bad payload: recursion limit exceeded\n");
  // The payload is refused while it is read, before any call to the cloud.
  EXPECT_TRUE(cloud.created.empty());
}

TEST_F(Worker, FilesQueuedDuringTheUploadKeepTheItemPending) {
  std::string a = file("a.stl"), b = file("b.stl");
  create("p");
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p", {a}, 3));
  // Runs in the middle of the upload of `a` and adds `b` to the very item being sent. Marking that
  // item synced afterwards would lose `b`, which this upload did not carry.
  cloud.during_upload = [&] { ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p", {b}, 3)); };
  EXPECT_FALSE(process_sync_item(item("p", "upload_scan_files"), "tok", s.pool, app, cloud.services()));
  auto json_list = json(std::vector<std::string>{a, b}).dump();
  // The upload itself succeeded, so no retry is counted, but the item goes back to pending with
  // both paths in its list and no synced time.
  EXPECT_EQ(s.sql("SELECT payload, status, retry_count, quote(synced_at) FROM sync_queue WHERE action = "
                  "'upload_scan_files'")
                .out,
            json_list + "|pending|0|NULL\n");

  // Unchanged during the next upload: synced and cleaned up.
  cloud.during_upload = nullptr;
  EXPECT_FALSE(process_sync_item(item("p", "upload_scan_files"), "tok", s.pool, app, cloud.services()));
  // The second upload sends the whole list, so `a` goes out twice: the item does not remember
  // which of its files were already sent.
  EXPECT_EQ(std::get<1>(cloud.uploads.back()), (std::vector<std::string>{a, b}));
  // Only the upload item is counted, because the project's create_project item was never processed
  // and is still queued.
  EXPECT_EQ(s.sql("SELECT count(*) FROM sync_queue WHERE action = 'upload_scan_files'").out, "0\n");
}

// A failure the store refuses to record still reaches the log and the page.
TEST_F(Worker, ARefusedFailureRecordIsLoggedAndStillTold) {
  create("p1");
  // The trigger stops only updates that set the status to failed. The earlier mark as in progress
  // goes through, so processing gets as far as the failure itself.
  ASSERT_EQ(s.sql("CREATE TRIGGER no_failure BEFORE UPDATE ON sync_queue WHEN NEW.status = 'failed' "
                  "BEGIN SELECT RAISE(ABORT, 'read only'); END;")
                .status,
            0);
  auto it = item("p1", "create_project");
  // Changes only the copy in memory, which is what processing reads; the row keeps its good
  // payload.
  it.payload = "bad";
  log::Capture logs;
  EXPECT_TRUE(process_sync_item(it, "tok", s.pool, app, cloud.services()));
  EXPECT_TRUE(logs.contains("Failed to increment retry for item " + std::to_string(it.id) + ": read only"));
  EXPECT_TRUE(logs.contains("Sync FAILED: create_project for project p1"));
  auto ev = app->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "sync_offline_project_started");
  EXPECT_EQ(ev[1].name, "sync_offline_project_synced_failed");
}

// Exhausted items of a project still in the store are kept however old:
// deleting them would lose the project's work.
TEST_F(Worker, CleanupKeepsExhaustedItemsOfStoredProjectsAndRemovesOrphans) {
  create("keep");
  create("done");
  // The two exhausted items of "keep" lie on either side of thirty days, at 31 and 29, so a
  // clean-up by age would remove just the first. "ghost" has no project row, which makes its item
  // an orphan even though it is new and pending.
  ASSERT_EQ(s.sql("INSERT INTO sync_queue (project_id, action, payload, status, retry_count, created_at) VALUES "
                  "('keep', 'upload_scan_files', '[]', 'failed', 5, datetime('now', '-31 days')),"
                  "('keep', 'upload_design_files', '[]', 'failed', 5, datetime('now', '-29 days')),"
                  "('ghost', 'upload_scan_files', '[]', 'pending', 0, datetime('now'));")
                .status,
            0);
  log::Capture logs;
  // The clean-up runs as part of a success, so another project's item is processed to set it off.
  EXPECT_FALSE(process_sync_item(item("done", "create_project"), "tok", s.pool, app, cloud.services()));
  EXPECT_EQ(s.sql("SELECT project_id || ':' || action FROM sync_queue ORDER BY id").out,
            "keep:create_project\nkeep:upload_scan_files\nkeep:upload_design_files\n");
  EXPECT_TRUE(logs.contains("Cleaned up 1 orphaned sync queue items"));
  // The untouched create_project item of "keep" is still pending.
  EXPECT_EQ(*has_pending_sync_items(s.pool), true);
}

// The clean-up scans the whole queue for orphans only when project rows
// went without it seeing which: the page's deletes between two items still
// have their queued work removed at the next success.
TEST_F(Worker, CleanupRemovesItemsOrphanedByThePageBetweenItems) {
  for (const char* id : {"a", "b", "c"}) {
    create(id);
    ASSERT_TRUE(enqueue_upload_scan_files(s.pool, id, {"/x"}));
  }
  // This success removes only the item of "a"; its project stays because of the upload still
  // queued.
  EXPECT_FALSE(process_sync_item(item("a", "create_project"), "tok", s.pool, app, cloud.services()));
  // Takes the project row away and leaves its creation and its upload in the queue, which are the
  // 2 orphans counted at the next success.
  ASSERT_TRUE(delete_offline_project(s.pool, "b"));
  {
    // The block ends this capture before the next one begins. Both expect the same text, so one
    // capture over both steps could pass on the first record alone.
    log::Capture logs;
    EXPECT_FALSE(process_sync_item(item("c", "create_project"), "tok", s.pool, app, cloud.services()));
    EXPECT_EQ(s.sql("SELECT project_id || ':' || action FROM sync_queue ORDER BY id").out,
              "a:upload_scan_files\nc:upload_scan_files\n");
    EXPECT_TRUE(logs.contains("Cleaned up 2 orphaned sync queue items"));
  }
  create("d");
  // Taken before the page clears everything, like an item already in hand at that moment. It is
  // still sent, and its success then removes the uploads of "a" and "c", the 2 orphans reported.
  const SyncQueueItem d = item("d", "create_project");
  ASSERT_TRUE(clear_offline_project_data(s.pool));
  log::Capture logs;
  EXPECT_FALSE(process_sync_item(d, "tok", s.pool, app, cloud.services()));
  EXPECT_EQ(s.sql("SELECT count(*) FROM sync_queue").out, "0\n");
  EXPECT_TRUE(logs.contains("Cleaned up 2 orphaned sync queue items"));
}

// ---------------------------------------------------------------------------
// Passes

struct Pass : Worker {
  // Starts empty, so a pass finds no token until the test sets one. The app holds the same object,
  // and a later set() is seen by the next pass.
  std::shared_ptr<SyncTokenCache> cache = std::make_shared<SyncTokenCache>();
  void SetUp() override {
    // The base set-up stores the profile; without this call the creations in these tests would
    // fail.
    Worker::SetUp();
    app->manage(cache);
  }
};

TEST_F(Pass, NoTokenLeavesTheQueueAlone) {
  create("p1");
  log::Capture logs;
  run_sync_pass(app, s.pool, cloud.services());
  EXPECT_TRUE(logs.contains("Sync worker woken by online/login event"));
  EXPECT_TRUE(logs.contains("Token cached: false"));
  EXPECT_TRUE(logs.contains("No token cached — skipping sync cycle"));
  // The dump of projects and queue is written even though the pass then stops for want of a token.
  EXPECT_TRUE(logs.contains("── Offline Projects (1) ──"));
  EXPECT_TRUE(logs.contains("  Project: id=p1, case=C, state=0, creator=Some(\"comp\")"));
  EXPECT_TRUE(logs.contains("  Queue: id=1, project=p1, action=create_project, status=pending, retries=0/5, error=None, created="));
  EXPECT_TRUE(cloud.created.empty());
  EXPECT_EQ(item("p1", "create_project").status, "pending");
}

// A store that refuses a status mark (here a trigger; a full disk or an
// input/output error alike): an item is sent only once it is marked
// in_progress, and one the cloud acknowledged whose synced mark is refused
// is not sent again; that mark is tried first by the next pass, and nothing
// else is sent until it is stored.
TEST_F(Pass, AStoreThatRefusesTheMarksSendsNoCreationTwice) {
  create("p1");
  create("p2");
  cache->set("tok");
  // Drops the previous trigger before making the new one, so that just one mark is refused at a
  // time: refusing "synced" lets "in_progress" through again.
  auto refuse = [&](const char* status) {
    ASSERT_EQ(s.sql(std::string("DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse BEFORE UPDATE ON sync_queue "
                                "WHEN NEW.status = '") + status + "' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;")
                  .status,
              0);
  };
  auto created = [&] {
    std::vector<std::string> ids;
    for (const auto& p : cloud.created) ids.push_back(p.id);
    return ids;
  };
  using Ids = std::vector<std::string>;
  // One state for all five passes. It carries the acknowledged item whose mark was refused from
  // one pass to the next; with a fresh state the later pass would not know that p1 had been sent.
  SyncWorkerState state;

  refuse("in_progress");
  {
    log::Capture logs(log::Level::Warn);
    run_sync_pass(app, s.pool, cloud.services(), state);
    // The second pass shows that the refusal lasts: the item is still pending, so it is tried
    // again, and again it is not sent.
    run_sync_pass(app, s.pool, cloud.services(), state);
    EXPECT_TRUE(logs.contains("Sync pass ended: the store refused to mark create_project for project p1 in progress, "
                              "so it was not sent: disk is full"));
  }
  EXPECT_EQ(created(), Ids{});
  EXPECT_EQ(events(), "");
  EXPECT_EQ(s.sql("SELECT status FROM sync_queue ORDER BY id").out, "pending\npending\n");

  refuse("synced");
  {
    log::Capture logs(log::Level::Warn);
    // Here p1 is marked in progress, sent and acknowledged, but its synced mark is refused, which
    // ends the pass before p2. The next pass tries that mark again, is refused again and sends
    // nothing.
    run_sync_pass(app, s.pool, cloud.services(), state);
    run_sync_pass(app, s.pool, cloud.services(), state);
    EXPECT_TRUE(logs.contains("create_project for project p1 reached the cloud, but the store refused to record it"));
  }
  EXPECT_EQ(created(), Ids{"p1"});
  // The success event is held back until the mark is stored, so the page is not told of a success
  // that the store does not show.
  EXPECT_EQ(events(), "sync_offline_project_started \"p1\"\n");
  EXPECT_EQ(s.sql("SELECT project_id, status FROM sync_queue ORDER BY id").out, "p1|in_progress\np2|pending\n");

  ASSERT_EQ(s.sql("DROP TRIGGER refuse").status, 0);
  run_sync_pass(app, s.pool, cloud.services(), state);
  // p1 is listed once: this pass stores its mark without sending it again, and only then turns to
  // p2.
  EXPECT_EQ(created(), (Ids{"p1", "p2"}));
  EXPECT_EQ(events(),
            "sync_offline_project_started \"p1\"\nsync_offline_project_synced_success \"p1\"\n"
            "sync_offline_project_started \"p2\"\nsync_offline_project_synced_success \"p2\"\n");
  EXPECT_EQ(s.sql("SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out, "0\n0\n");
}

// The state dump reads the tables only when its DEBUG records are written:
// a row it cannot read shows whether it read them.
TEST_F(Pass, StateDumpReadsTheStoreOnlyWhenItsRecordsAreWritten) {
  create("p1");
  // Reading the project list now fails and leaves a log record, which gives away whether the table
  // was read at all.
  ASSERT_TRUE(s.pool.execute("UPDATE project SET created_at = 'not a date'"));
  for (const auto level : {log::Level::Trace, log::Level::Warn}) {
    log::Capture logs(level);
    run_sync_pass(app, s.pool, cloud.services());
    // Expected at Trace and absent at Warn. The queue is still listed at Trace, so the failed
    // project list does not end the dump.
    EXPECT_EQ(logs.contains("Failed to list offline projects: "), level == log::Level::Trace);
    EXPECT_EQ(logs.contains("── Sync Queue (1) ──"), level == log::Level::Trace);
  }
}

TEST_F(Pass, UnreachableCloudEndsThePassWithinTheBound) {
  create("p1");
  cache->set("secret-token");
  // The hanging check outlives the pass; it owns everything it touches.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::function<std::expected<bool, std::string>()>> checks = {
      [] { return false; },
      [] { return std::unexpected(std::string("transport error")); },
      [release] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
      },
  };
  for (auto& check : checks) {
    // A fresh copy for each round with only the health check replaced, so the scripted creation
    // stays in place to show that it is not called.
    SyncServices services = cloud.services();
    services.health_check = check;
    log::Capture logs;
    auto t0 = std::chrono::steady_clock::now();
    run_sync_pass(app, s.pool, services);
    auto took = std::chrono::steady_clock::now() - t0;
    // The third check does not return until it is released, so the pass has to give up waiting by
    // itself. The other two answer at once.
    EXPECT_LT(took, std::chrono::seconds(6));
    // The log gives the length of the token, 12 for "secret-token", and never its text.
    EXPECT_TRUE(logs.contains("Token available (len=12)"));
    EXPECT_TRUE(logs.contains("Server unreachable — skipping sync cycle"));
    EXPECT_FALSE(logs.contains("secret-token"));
    EXPECT_TRUE(cloud.created.empty());
    EXPECT_EQ(item("p1", "create_project").status, "pending");
  }
  *release = true;
}

TEST_F(Pass, FailedCreateEndsThePassFailedUploadDoesNot) {
  cache->set("tok");
  std::string f = file("a.stl");
  create("A");
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "A", {f}));
  ASSERT_TRUE(enqueue_upload_design_files(s.pool, "A", {f}));
  // No outage flag is set, so this is a failure that counts: the item takes a retry, and the pass
  // ends before the two uploads.
  cloud.create_error = "down";
  log::Capture logs;
  run_sync_pass(app, s.pool, cloud.services());
  EXPECT_TRUE(logs.contains("Sync worker: 3 pending items to process"));
  EXPECT_TRUE(cloud.uploads.empty());
  EXPECT_EQ(s.sql("SELECT action, status, retry_count FROM sync_queue ORDER BY id").out,
            "create_project|failed|1\nupload_scan_files|pending|0\nupload_design_files|pending|0\n");

  // Next pass: create retried first; then the two uploads, the first failing.
  cloud.create_error.reset();
  int calls = 0;
  cloud.upload_error = "scan upload failed";
  auto services = cloud.services();
  // Keeps the scripted function before the member is replaced. Calling through `services` inside
  // the wrapper would call the wrapper itself without end.
  auto upload = services.upload_files;
  services.upload_files = [&](AppHandlePtr a, const std::string& t, const model::Project& p,
                              const std::vector<std::string>& paths, std::int32_t st) {
    // The scripted upload fails both times, as its error stays set; the wrapper passes on the
    // first result and turns the second into a success.
    auto r = upload(a, t, p, paths, st);
    if (++calls == 1) return r;
    // The type is written out because both returns of the lambda must have the same type for it to
    // be deduced.
    return std::expected<void, CloudStepError>{};
  };
  run_sync_pass(app, s.pool, services);
  EXPECT_EQ(calls, 2);
  // The failed scan upload did not keep the design upload behind it from being sent, synced and
  // removed, and the creation that had failed before is gone too.
  EXPECT_EQ(s.sql("SELECT action, status, retry_count FROM sync_queue ORDER BY id").out,
            "upload_scan_files|failed|1\n");
}

// The end of a pass folds what it stored into the file at once, without
// waiting for writes to pause (here an hour): a copy of the file alone
// shows the pass's work.
TEST_F(Pass, APassFoldsWhatItStoredIntoTheFile) {
  cache->set("tok");
  s.pool.set_fold_idle(std::chrono::hours(1));
  create("A");
  create("B");
  const auto copy = s.dir.path / "copy.sqlite";
  // Copies the main file alone, so whatever is still only in the WAL does not show in the counts.
  auto counts_in_a_copy = [&] {
    // copy_file refuses a target that exists, and a -wal left beside an earlier copy could be read
    // together with the new one.
    for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + tail);
    std::filesystem::copy_file(s.file, copy);
    return testing::sqlite3_shell(copy, "SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out;
  };
  // Polls, since the fold may finish a little after the call that asks for it. It returns the last
  // counts seen, so a failed comparison shows what the file held.
  auto settles_at = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got;
    while ((got = counts_in_a_copy()) != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
  };
  // Brings the two new projects into the file first. The later "0\n0\n" can then only come from
  // folding the pass's deletions.
  s.pool.fold_wal();
  ASSERT_EQ(settles_at("2\n2\n"), "2\n2\n");
  SyncWakeSignal wake;
  runtime::CancellationToken stop;
  wake.signal();
  std::thread worker([&] { run_sync_worker_until(app, s.pool, wake, cloud.services(), stop); });
  // Kept and compared after the join: the thread has to be stopped and joined whatever the result
  // is.
  const std::string after = settles_at("0\n0\n");
  stop.cancel();
  worker.join();
  // Asks the store itself, so a pass that did not do its work can be told from one whose work was
  // not folded.
  EXPECT_EQ(s.sql("SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out, "0\n0\n");
  EXPECT_EQ(after, "0\n0\n");
}

TEST_F(Pass, EmptyQueueWritesNoCountRecord) {
  cache->set("tok");
  log::Capture logs;
  run_sync_pass(app, s.pool, cloud.services());
  EXPECT_FALSE(logs.contains("pending items to process"));
}

TEST_F(Pass, WakeSignalsDuringAPassCauseExactlyOneMore) {
  cache->set("tok");
  SyncWakeSignal wake;
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool hold = true;
  // Every pass that gets this far calls it once and is ended by the false, so `passes` counts
  // passes. The first one is held here until the test clears `hold`; the wait releases `mu`
  // meanwhile, so the test can read the count.
  cloud.health = [&]() -> std::expected<bool, std::string> {
    std::unique_lock lk(mu);
    ++passes;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    return false;
  };
  runtime::CancellationToken stop;
  // A signal given before the worker first waits starts the first pass.
  wake.signal();
  std::thread worker([&] { run_sync_worker_until(app, s.pool, wake, cloud.services(), stop); });
  // The bound of 20 seconds turns a pass that does not come into a failed assertion in place of a
  // test that hangs.
  auto wait_passes = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return passes >= n; });
  };
  ASSERT_TRUE(wait_passes(1));
  // All three arrive while the first pass is held in its health check, so they must merge into a
  // single wake.
  for (int i = 0; i < 3; ++i) wake.signal();
  {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_passes(2));
  // Time for a third pass to show itself if the signals had been counted one by one; with `hold`
  // cleared nothing would delay it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(passes, 2);
  }
  // No signal is pending now, so it is the cancellation that must end the worker's wait; otherwise
  // the join would not return.
  stop.cancel();
  worker.join();
}

TEST_F(Pass, WorkerStartRecoversInterruptedItems) {
  create("p1");
  // The state of an item whose sending was cut off: without recovery at the start it would stay in
  // progress.
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET status = 'in_progress'"));
  runtime::CancellationToken stop;
  // Cancelled before the worker starts, so the call returns by itself and no wake is needed. The
  // recovery must therefore come ahead of the loop's check for the stop.
  stop.cancel();
  run_sync_worker_until(app, s.pool, SyncWakeSignal{}, cloud.services(), stop);
  EXPECT_EQ(item("p1", "create_project").status, "pending");
}

}  // namespace
}  // namespace pellam::offline
