// The sync queue and the payload conversions.
#include <gtest/gtest.h>

#include <regex>

#include "log/capture.hpp"
#include "apphandle/managed_state.hpp"
#include "offline/json_keys.hpp"
#include "offline/sync_queue.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
using testing::Store;

// Calls the sync queue's functions on a fresh store and reads the rows back with plain SQL, then
// runs the key and payload conversions over tables of inputs and outputs. An enqueue merges into
// the row already held for the same project and action, the fetch picks the rows that are due, and
// the status calls move a row along. SQL updates put rows into states such as failed at the limit,
// and triggers or dropped tables provoke errors. Steps inside a test build on the rows left by the
// earlier ones, so their order matters.
TEST(SyncQueue, UploadEnqueueMergesNewPathsIntoTheItemStillOwed) {
  auto s = Store::open();
  log::Capture logs;
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p", {"/a", "/b"}));
  // "/b" is already queued, so only "/c" is added: ["/a","/b"] and ["/b","/c"] give one row with
  // ["/a","/b","/c"], in order of first appearance.
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p", {"/b", "/c"}));
  // An empty list still makes a row, with the payload [].
  ASSERT_TRUE(enqueue_upload_design_files(s.pool, "p", {}));
  // The JSON object keeps its keys sorted, so "a" is stored before "b" and "x" before "y", and the
  // null member is kept.
  enqueue_create_project(s.pool, "p", json{{"b", 1}, {"a", {{"y", 2}, {"x", nullptr}}}});
  // quote() prints NULL as a word, which tells it apart from an empty string.
  EXPECT_EQ(s.sql("SELECT action, payload, status, retry_count, max_retries, quote(error_message), quote(synced_at) "
                  "FROM sync_queue ORDER BY id")
                .out,
            "upload_scan_files|[\"/a\",\"/b\",\"/c\"]|pending|0|5|NULL|NULL\n"
            "upload_design_files|[]|pending|0|5|NULL|NULL\n"
            "create_project|{\"a\":{\"x\":null,\"y\":2},\"b\":1}|pending|0|5|NULL|NULL\n");
  EXPECT_TRUE(logs.lines().empty());

  // A failed item, even at its limit, takes the new paths and is due again.
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET status = 'failed', retry_count = 5, error_message = 'x'"));
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p", {"/d"}));
  // The count goes from 5 back to 0 and the error to NULL, so the item has all five tries again.
  // The update above had no WHERE, so the other two rows are still failed at this point.
  EXPECT_EQ(s.sql("SELECT payload, status, retry_count, quote(error_message) FROM sync_queue "
                  "WHERE action = 'upload_scan_files'")
                .out,
            "[\"/a\",\"/b\",\"/c\",\"/d\"]|pending|0|NULL\n");
  // One being uploaded keeps its status; a synced one awaiting clean-up
  // starts over with the new paths only.
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET status = 'in_progress' WHERE action = 'upload_scan_files'"));
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET status = 'synced', synced_at = 't' WHERE action = "
                             "'upload_design_files'"));
  // Back to pending would make the row due again while its upload is still running, since the
  // fetch passes over in_progress rows.
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p", {"/e"}));
  ASSERT_TRUE(enqueue_upload_design_files(s.pool, "p", {"/f"}));
  EXPECT_EQ(s.sql("SELECT action, payload, status, quote(synced_at) FROM sync_queue WHERE action != "
                  "'create_project' ORDER BY id")
                .out,
            "upload_scan_files|[\"/a\",\"/b\",\"/c\",\"/d\",\"/e\"]|in_progress|NULL\n"
            "upload_design_files|[\"/f\"]|pending|NULL\n");

  // The creation keeps its first payload; a failed one at its limit blocks a new one.
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET status = 'failed', retry_count = 5 WHERE action = 'create_project'"));
  enqueue_create_project(s.pool, "p", json{{"new", true}});
  EXPECT_EQ(s.sql("SELECT payload FROM sync_queue WHERE action = 'create_project'").out, "{\"a\":{\"x\":null,\"y\":2},\"b\":1}\n");
  // With retry_count 5 and max_retries 5 the old creation is not due, and the second enqueue
  // neither revived it nor added a row beside it.
  for (const auto& it : fetch_pending_sync_items(s.pool)) EXPECT_NE(it.action, "create_project");
}

TEST(SyncQueue, UploadEnqueueSetsTheStateInTheSameTransaction) {
  auto s = Store::open();
  ASSERT_EQ(s.sql("INSERT INTO project (project_id, case_number, notes, patient_first_name, patient_last_name, state) VALUES ('p', '', '', '', '', 1)").status, 0);
  // The last argument is the project's new state, written along with the queue row: 1 becomes 4.
  ASSERT_TRUE(enqueue_upload_design_files(s.pool, "p", {"/x"}, 4));
  EXPECT_EQ(s.sql("SELECT state FROM project").out, "4\n");

  // No project row: nothing queued, the state's error is the answer.
  log::Capture logs;
  // The text comes back without the "Failed to enqueue" prefix that queue errors carry, and it is
  // not logged, as the single log line counted at the end shows.
  auto r = enqueue_upload_scan_files(s.pool, "missing", {"/y"}, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Project not found: missing");
  // The queue statement failing rolls the state change back.
  ASSERT_EQ(s.sql("CREATE TRIGGER no_scan BEFORE INSERT ON sync_queue WHEN NEW.action = 'upload_scan_files' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END").status,
            0);
  // The state would have gone from 4 to 3. The trigger refuses scan uploads only, so the design
  // upload queued earlier stays as the one row.
  r = enqueue_upload_scan_files(s.pool, "p", {"/y"}, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to enqueue upload_scan_files for p: refused");
  EXPECT_EQ(s.sql("SELECT state FROM project").out, "4\n");
  EXPECT_EQ(s.sql("SELECT action FROM sync_queue").out, "upload_design_files\n");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].message, "Failed to enqueue upload_scan_files for p: refused");
}

TEST(SyncQueue, PathThatIsNotUtf8FailsTheEnqueueNamingIt) {
  auto s = Store::open();
  ASSERT_EQ(s.sql("INSERT INTO project (project_id, case_number, notes, patient_first_name, patient_last_name, state) VALUES ('p', '', '', '', '', 1)").status, 0);
  log::Capture logs;
  // The byte 0xFC is never valid in UTF-8. The message shows U+FFFD in its place, and the valid
  // first path is not queued either: no row is written and the state stays 1.
  auto r = enqueue_upload_scan_files(s.pool, "p", {"/s/upper.stl", "/s/gr\xFC" "n.stl"}, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to enqueue upload_scan_files for p: path is not valid UTF-8: /s/gr\uFFFDn.stl");
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM sync_queue").out, "0\n");
  EXPECT_EQ(s.sql("SELECT state FROM project").out, "1\n");
  ASSERT_EQ(logs.lines().size(), 1u);
}

TEST(SyncQueue, EnqueueFailureIsLogged) {
  auto s = Store::open();
  ASSERT_EQ(s.sql("DROP TABLE sync_queue").status, 0);
  log::Capture logs;
  // No state is passed, so a missing project row for "p9" does not matter and the dropped table is
  // the only error. The same text is returned and logged.
  auto r = enqueue_upload_design_files(s.pool, "p9", {"/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to enqueue upload_design_files for p9: no such table: sync_queue");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].message, "Failed to enqueue upload_design_files for p9: no such table: sync_queue");
}

TEST(SyncQueue, DueItemsInActionOrderThenAge) {
  auto s = Store::open();
  ASSERT_EQ(s.sql("INSERT INTO sync_queue (project_id, action, payload, created_at) VALUES "
                  "('a', 'upload_design_files', '[]', '2024-01-01 00:00:00'),"
                  "('b', 'rename', '{}', '2023-01-01 00:00:00'),"
                  "('c', 'upload_scan_files', '[]', '2024-01-02 00:00:00'),"
                  "('d', 'create_project', '{}', '2024-01-03 00:00:00'),"
                  "('e', 'create_project', '{}', '2024-01-02 00:00:00');"
                  "INSERT INTO sync_queue (project_id, action, payload, status, retry_count) VALUES "
                  "('f', 'create_project', '{}', 'failed', 4),"
                  "('g', 'create_project', '{}', 'failed', 5),"
                  "('h', 'create_project', '{}', 'in_progress', 0),"
                  "('i', 'create_project', '{}', 'synced', 0);")
                .status,
            0);
  // Creations come first by age: e (2 January), d (3 January), then f, whose created_at is the
  // default. The scan upload c and the design upload a follow, and the rename b is last although
  // it is the oldest. Item g has used its 5 tries, h is in progress and i is synced, so none of
  // them is due.
  std::string order;
  for (const auto& it : fetch_pending_sync_items(s.pool)) order += it.project_id;
  EXPECT_EQ(order, "edfcab");  // f (retry 4) is due; its created_at is the newest
  // The result is dereferenced first, because the expected object itself tests true whenever the
  // query worked, whatever it found.
  EXPECT_EQ(*has_pending_sync_items(s.pool), true);

  // The failed item at its limit still counts as pending work.
  ASSERT_TRUE(s.pool.execute("DELETE FROM sync_queue WHERE project_id != 'g'"));
  EXPECT_TRUE(fetch_pending_sync_items(s.pool).empty());
  EXPECT_EQ(*has_pending_sync_items(s.pool), true);
  ASSERT_TRUE(s.pool.execute("DELETE FROM sync_queue"));
  EXPECT_EQ(*has_pending_sync_items(s.pool), false);

  // A row that cannot be read empties the whole selection.
  ASSERT_EQ(s.sql("INSERT INTO sync_queue (project_id, action, payload, retry_count) VALUES ('x', 'create_project', '{}', 0);"
                  "INSERT INTO sync_queue (project_id, action, payload, retry_count) VALUES ('y', 'upload_scan_files', x'00', 0);")
                .status,
            0);
  EXPECT_EQ(fetch_pending_sync_items(s.pool).size(), 2u);  // a blob reads as text
  // The integer in created_at is what cannot be read. Only y is damaged, yet x is held back with
  // it.
  ASSERT_EQ(s.sql("UPDATE sync_queue SET created_at = 5 WHERE project_id = 'y'").status, 0);
  EXPECT_TRUE(fetch_pending_sync_items(s.pool).empty());
}

TEST(SyncQueue, HasPendingUsesTheStatusIndex) {
  auto s = Store::open();
  // The plan names an index only when the query uses it, so a full table scan fails here. The SQL
  // is written out in the test, so a change to the real query has to be repeated here.
  auto plan = s.sql("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM sync_queue WHERE status IN ('pending', 'failed')");
  EXPECT_NE(plan.out.find("idx_sync_queue_status"), std::string::npos) << plan.out;
}

TEST(SyncQueue, StatusUpdatesAndRecovery) {
  auto s = Store::open();
  ASSERT_TRUE(enqueue_upload_scan_files(s.pool, "p", {"/a"}));
  auto items = fetch_pending_sync_items(s.pool);
  ASSERT_EQ(items.size(), 1u);
  const auto id = items[0].id;

  set_sync_status(s.pool, id, "synced");
  std::string first = s.sql("SELECT synced_at FROM sync_queue").out;
  // A UTC time with no fraction or one of 3, 6 or 9 digits. The closing newline comes from the SQL
  // output and is kept in first for the next comparison.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\n)")))
      << first;
  set_sync_status(s.pool, id, "in_progress");
  // Moving on to another status leaves the earlier synced_at in place.
  EXPECT_EQ(s.sql("SELECT status, synced_at FROM sync_queue").out, "in_progress|" + first);
  ASSERT_TRUE(s.pool.execute("UPDATE sync_queue SET retry_count = 2"));

  {
    log::Capture logs;
    // Recovery turns in_progress into pending but keeps the two tries already used, so an item
    // interrupted again and again still reaches its limit.
    recover_stale_sync_items(s.pool);
    EXPECT_EQ(s.sql("SELECT status, retry_count FROM sync_queue").out, "pending|2\n");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, log::Level::Warn);
    EXPECT_EQ(logs.lines()[0].message, "Recovered 1 stale sync queue items");
  }
  {
    log::Capture logs;
    // Nothing is in progress any more, so nothing is changed and nothing is logged.
    recover_stale_sync_items(s.pool);
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    ASSERT_EQ(s.sql("DROP TABLE sync_queue").status, 0);
    log::Capture logs;
    set_sync_status(s.pool, 7, "synced");
    recover_stale_sync_items(s.pool);
    EXPECT_TRUE(logs.contains("Failed to set sync status for item 7: no such table: sync_queue"));
    EXPECT_TRUE(logs.contains("Failed to recover stale sync items: no such table: sync_queue"));
    // The fetch turns a failed query into an empty list, while has_pending_sync_items hands the
    // error back, so only the latter tells "no work" from "could not look".
    EXPECT_TRUE(fetch_pending_sync_items(s.pool).empty());
    auto pending = has_pending_sync_items(s.pool);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), "no such table: sync_queue");
  }
}

TEST(SyncQueue, TokenCacheReadThroughTheHandle) {
  testing::RecordingApp app;
  EXPECT_FALSE(read_cached_token(app));
  auto cache = std::make_shared<pellam::SyncTokenCache>();
  app.manage(cache);
  // A cache that is managed but not yet filled reads the same as no cache at all.
  EXPECT_FALSE(read_cached_token(app));
  cache->set("");
  ASSERT_TRUE(read_cached_token(app));
  EXPECT_EQ(read_cached_token(app)->size(), 0u);
  cache->set("tok");
  EXPECT_EQ(*read_cached_token(app), "tok");
}

// ---------------------------------------------------------------------------
// Conversions

TEST(PayloadConversion, Keys) {
  // Each capital is lowered and gets an underscore in front unless it is the first character, so
  // "ID" gives "i_d" and "_Hidden" gives "__hidden". Digits get none: "aB1C" gives "a_b1_c".
  // Letters outside ASCII follow the same rule.
  std::vector<std::pair<std::string, std::string>> snake = {
      {"patientFirstName", "patient_first_name"}, {"caseNumber", "case_number"}, {"Name", "name"},
      {"ID", "i_d"}, {"ABCode", "a_b_code"}, {"tooth2Index", "tooth2_index"}, {"aB1C", "a_b1_c"},
      {"already_snake", "already_snake"}, {"_Hidden", "__hidden"}, {"", ""},
      {"caféÉtat", "café_état"}, {"xΣy", "x_σy"}, {"xİ", "x_i"}, {"日本Go", "日本_go"},
  };
  for (auto& [in, out] : snake) EXPECT_EQ(snake_case_key(in), out) << in;

  // Underscores are dropped and the next character is raised, even at the start, so "_id" gives
  // "Id". Only the first character of a longer capital form is kept: "ß" becomes "SS" in full, but
  // "x_ß" gives "xS".
  std::vector<std::pair<std::string, std::string>> camel = {
      {"patient_first_name", "patientFirstName"}, {"_id", "Id"}, {"case_", "case"}, {"a__b", "aB"},
      {"plain", "plain"}, {"___", ""}, {"x_ß", "xS"}, {"x_é", "xÉ"}, {"x_1", "x1"},
  };
  for (auto& [in, out] : camel) EXPECT_EQ(camel_case_key(in), out) << in;
}

TEST(PayloadConversion, Values) {
  // A string in oneofKind names the member to keep. The object shrinks to that member under its
  // capitalised name, so "other" is dropped beside fullDenture. If the member is absent or the
  // kind is not a string, the result is null, and oneofKind is looked at before oneof_kind. Here
  // "ß" is raised in full, giving "SSx". String values are never converted, and integers keep the
  // whole 64-bit range.
  std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"caseName": "X", "bridges": [1, 2]})", R"({"bridges":[1,2],"case_name":"X"})"},
      {R"([{"aB": 1}, "x", null])", R"([{"a_b":1},"x",null])"},
      {R"({"oneofKind": "fullDenture", "fullDenture": {"modelType": 1}, "other": 2})", R"({"FullDenture":{"model_type":1}})"},
      {R"({"oneof_kind": "freeMode", "freeMode": {}})", R"({"FreeMode":{}})"},
      {R"({"oneofKind": "impression"})", "null"},
      {R"({"oneofKind": 5, "x": 1})", "null"},
      {R"({"oneofKind": 5, "oneof_kind": "x", "x": 1})", "null"},
      {R"({"oneofKind": "", "": 3})", R"({"":3})"},
      {R"({"oneofKind": "ßx", "ßx": 1})", R"({"SSx":1})"},
      {R"({"caseName": "a", "case_name": "b"})", R"({"case_name":"b"})"},
      {R"({"projectType": {"oneofKind": "slmFramework", "slmFramework": {"designType": 2}}})",
       R"({"project_type":{"SlmFramework":{"design_type":2}}})"},
      {R"([[{"oneofKind": "a", "a": {"oneofKind": "b", "b": {"cD": 1}}}]])", R"([[{"A":{"B":{"c_d":1}}}]])"},
      {R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 1.5, "t": true})",
       R"({"big":18446744073709551615,"f":1.5,"neg":-9223372036854775808,"t":true})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("camelCase")", R"("camelCase")"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(convert_payload_for_grpc(json::parse(in)).dump(), out) << in;

  // Both spellings land on caseName. Keys are visited in sorted order, where "caseName" precedes
  // "case_name", so the later value "b" wins. The value "x_y" is not a key and stays as it is.
  EXPECT_EQ(to_camel_case_keys(json::parse(R"({"case_name": "b", "caseName": "a", "teeth": [{"material_category": "x_y"}]})"))
                .dump(),
            R"({"caseName":"b","teeth":[{"materialCategory":"x_y"}]})");
}

}  // namespace
}  // namespace pellam::offline
