// Profile, project and company commands against a real store file.
#include <gtest/gtest.h>

#include <regex>

#include "log/capture.hpp"
#include "offline/company.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "offline/sync_queue.hpp"
#include "support/utf8_cases.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;
using testing::Store;

// Runs the profile, project and company commands on a store opened afresh for each test, and
// checks both the answers and the rows they leave. This helper and the fixture's base() give the
// smallest input that is accepted, and a test lays its own members over it to change one thing at
// a time. Projects take their creator from the saved profile, so the project fixture saves one
// first. Triggers and rows inserted by plain SQL bring about failures and contents that the
// commands themselves would not produce.
json profile(json extra = json::object()) {
  json p = {{"id", "u1"}, {"email", "a@b.c"}, {"role", 3}, {"surname", "S"}, {"firstname", "F"},
            {"companyId", "comp-1"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST(OfflineProfile, SaveAndReadBack) {
  auto s = Store::open();
  // No profile is a successful answer holding JSON null, not an error.
  EXPECT_EQ(*get_offline_profile(s.pool), json(nullptr));
  // Only a JSON true sets a flag, so the 1 for companyIsLaboratory reads back as false. The page's
  // createdAt gives way to the time of saving, and company_id does not stand in for companyId.
  ASSERT_TRUE(save_offline_profile(s.pool, profile({{"companyIsPractice", true},
                                                    {"companyIsLaboratory", 1},
                                                    {"createdAt", "ignored"},
                                                    {"company_id", "snake"}})));
  auto got = get_offline_profile(s.pool);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["companyIsPractice"], true);
  EXPECT_EQ((*got)["companyIsLaboratory"], false);
  EXPECT_EQ((*got)["companyIsManufacturer"], false);
  EXPECT_EQ((*got)["role"], 3);
  EXPECT_EQ((*got)["companyId"], "comp-1");
  // Six members from the helper, three flags and createdAt make ten, so the stray company_id is
  // not handed back.
  EXPECT_EQ(got->size(), 10u);
  std::string created = (*got)["createdAt"];
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << created;
  EXPECT_EQ(s.sql("SELECT companyIsPractice, companyIsLaboratory, companyIsManufacturer FROM user_profile").out,
            "1|0|0\n");

  // Saving again replaces the row.
  ASSERT_TRUE(save_offline_profile(s.pool, profile({{"id", "u2"}, {"companyId", nullptr}})));
  // The new profile has another id, yet u1 is gone: the table holds one profile at a time, not one
  // for each user.
  EXPECT_EQ(s.sql("SELECT id, quote(companyId) FROM user_profile").out, "u2|NULL\n");
  EXPECT_EQ((*get_offline_profile(s.pool))["companyId"], json(nullptr));
  ASSERT_TRUE(clear_offline_profile_data(s.pool));
  // Clearing an empty table succeeds as well.
  ASSERT_TRUE(clear_offline_profile_data(s.pool));
  EXPECT_EQ(*get_offline_profile(s.pool), json(nullptr));
}

TEST(OfflineProfile, RefusedSaveKeepsTheStoredProfile) {
  auto s = Store::open();
  ASSERT_TRUE(save_offline_profile(s.pool, profile()));
  struct Case {
    json p;
    const char* error;
  };
  // "Missing" also covers a value of the wrong type. The role has to be a JSON integer that fits a
  // signed 64-bit number, so 3.0, "3" and 18446744073709551615 are refused.
  std::vector<Case> cases = {
      {json::array(), "Missing id"},
      {profile({{"id", 5}}), "Missing id"},
      {profile({{"email", nullptr}}), "Missing email"},
      {profile({{"role", 3.0}}), "Missing role"},
      {profile({{"role", "3"}}), "Missing role"},
      {profile({{"role", 18446744073709551615ull}}), "Missing role"},
      {profile({{"surname", 1}}), "Missing surname"},
      {profile({{"firstname", false}}), "Missing firstname"},
  };
  for (const auto& c : cases) {
    auto r = save_offline_profile(s.pool, c.p);
    ASSERT_FALSE(r) << c.p.dump();
    EXPECT_EQ(r.error(), c.error) << c.p.dump();
  }
  // A negative role is accepted, since only type and range are checked.
  EXPECT_TRUE(save_offline_profile(s.pool, profile({{"role", -7}})));
  EXPECT_EQ((*get_offline_profile(s.pool))["role"], -7);

  // A failing insert (a trigger refuses it) rolls the removal back.
  ASSERT_EQ(s.sql("CREATE TRIGGER refuse BEFORE INSERT ON user_profile BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                .status,
            0);
  // The old row is removed before the new one is inserted, both in one transaction. Without it,
  // the refused insert of u9 would leave no profile at all.
  auto r = save_offline_profile(s.pool, profile({{"id", "u9"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to save profile: refused");
  EXPECT_EQ(s.sql("SELECT id FROM user_profile").out, "u1\n");
}

TEST(OfflineProfile, UnreadableRowFailsTheRead) {
  auto s = Store::open();
  ASSERT_EQ(s.sql("INSERT INTO user_profile (id, email, role, surname, firstname, companyIsPractice, "
                  "companyIsLaboratory, companyIsManufacturer, createdAt) VALUES ('u', 'e', 1, 's', 'f', 0, 0, 0, NULL)")
                .status,
            0);
  // The row exists but its createdAt is NULL. That is an error, not the JSON null that means no
  // profile is stored.
  auto r = get_offline_profile(s.pool);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to fetch profile: ")) << r.error();
}

// ---------------------------------------------------------------------------
// Projects

struct ProjectStore : ::testing::Test {
  Store s = Store::open();
  // A project's creator_id is the profile's companyId, and creation is refused without one.
  void SetUp() override { ASSERT_TRUE(save_offline_profile(s.pool, profile())); }
  // The three names are the only members a creation insists on.
  json base(json extra = json::object()) {
    json p = {{"patientFirstName", "Ann"}, {"patientLastName", "Lee"}, {"caseName", "Case"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // Reads what was queued for the cloud, which can differ from the project row. The result has two
  // layers: whether the query worked, and whether it found a row.
  json queued_payload(const std::string& id) {
    auto r = s.pool.fetch_optional("SELECT payload FROM sync_queue WHERE project_id = ? AND action = 'create_project'",
                                   {id});
    EXPECT_TRUE(r && *r);
    return json::parse(*(*r)->text("payload"));
  }
};

TEST_F(ProjectStore, CreateStoresRowQueuesCreationAndAnswersId) {
  // Mixes both key spellings on purpose, such as patient_first_name beside patientLastName; either
  // is accepted, also inside teeth and projectType.
  json page = {{"id", "p-1"},
               {"patient_first_name", "Ann"},
               {"patientLastName", "Lee"},
               {"case_name", "C1"},
               {"caseNumber", "N1"},
               {"caseType", 2},
               {"notes", "n"},
               {"teeth", {{{"idxs", {11}}, {"material_category", 3}}}},
               {"bridges", {1, 2}},
               {"projectType", {{"oneofKind", "fullDenture"}, {"fullDenture", {{"model_type", 1}}}}},
               {"createdAt", 1714558830123},
               {"pickupDate", "2024-05-02 08:00:00"},
               {"scannerDataSource", "desk"},
               {"extraMember", true}};
  auto id = create_offline_project(s.pool, page);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "p-1");
  // 1714558830123 milliseconds are stored as 2024-05-01 10:20:30.123, while a date already in the
  // stored form is kept as it is. Nested keys are stored in camel case and sorted, and the creator
  // comes from the profile.
  EXPECT_EQ(s.sql("SELECT state, patient_first_name, case_name, case_number, case_type, creator_id, teeth, bridges, "
                  "project_type, created_at, pickup_date, quote(delivery_date), scanner_data_source FROM project")
                .out,
            "0|Ann|C1|N1|2|comp-1|[{\"idxs\":[11],\"materialCategory\":3}]|[1,2]|"
            "{\"fullDenture\":{\"modelType\":1},\"oneofKind\":\"fullDenture\"}|2024-05-01 10:20:30.123|"
            "2024-05-02 08:00:00|NULL|desk\n");

  json payload = queued_payload("p-1");
  // The payload keeps the original number, not the stored date text, and carries extraMember,
  // which has no place in the table.
  EXPECT_EQ(payload["createdAt"], 1714558830123);
  EXPECT_EQ(payload["patientFirstName"], "Ann");
  EXPECT_EQ(payload["extraMember"], true);
  EXPECT_EQ(payload["id"], "p-1");
  EXPECT_EQ(payload["teeth"][0]["materialCategory"], 3);

  auto got = get_offline_project(s.pool, "p-1");
  ASSERT_TRUE(got) << got.error();
  // Dates go back to the page as milliseconds in a string: 2024-05-02 08:00:00 becomes
  // "1714636800000", and an absent date becomes an empty string.
  EXPECT_EQ((*got)["createdAt"], "1714558830123");
  EXPECT_EQ((*got)["pickupDate"], "1714636800000");
  EXPECT_EQ((*got)["deliveryDate"], "");
  EXPECT_EQ((*got)["creatorId"], "comp-1");
  // The actions follow from the state, here 0; they are not stored in the row.
  EXPECT_EQ((*got)["actions"], json({"scan", "edit", "delete"}));
  EXPECT_EQ((*got)["files"], json::array());
  EXPECT_EQ((*got)["transfers"], json::array());
  EXPECT_EQ(got->size(), 19u);
}

TEST_F(ProjectStore, MadeIdIsAUuidAndTravelsInThePayloadWithDefaults) {
  // An absent id and one that is not a string are treated alike: a new id is made. The pattern
  // asks for a version 4 UUID, with 4 opening the third group and 8, 9, a or b the fourth.
  for (json id : {json(), json(42)}) {
    json page = base();
    if (!id.is_null()) page["id"] = id;
    auto made = create_offline_project(s.pool, page);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(std::regex_match(*made, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *made;
    json payload = queued_payload(*made);
    // The made id has to be in the payload too, since the page never knew it and the queued
    // creation must name the row stored here.
    EXPECT_EQ(payload["id"], *made);
    // What NewProject requires is there even though the page left it out.
    EXPECT_EQ(payload["caseNumber"], "");
    EXPECT_EQ(payload["caseType"], 0);
    EXPECT_EQ(payload["notes"], "");
    EXPECT_EQ(payload["teeth"], json::array());
    EXPECT_EQ(payload["bridges"], json::array());
    EXPECT_EQ(payload["scannerDataSource"], "");
  }
}

TEST_F(ProjectStore, CreateRefusals) {
  struct Case {
    json p;
    const char* error;
  };
  // The names are checked in a fixed order, first name before last name before case name, so input
  // that is no object at all fails on the first. A null or a value of another type counts as
  // missing.
  std::vector<Case> cases = {
      {json::array(), "Missing patientFirstName"},
      {"text", "Missing patientFirstName"},
      {json::object(), "Missing patientFirstName"},
      {base({{"patientFirstName", nullptr}}), "Missing patientFirstName"},
      {base({{"patientLastName", 1}}), "Missing patientLastName"},
      {base({{"caseName", json::object()}}), "Missing caseName"},
  };
  for (const auto& c : cases) {
    auto r = create_offline_project(s.pool, c.p);
    ASSERT_FALSE(r) << c.p.dump();
    EXPECT_EQ(r.error(), c.error) << c.p.dump();
  }
  // An empty name is present and a string, so it passes.
  EXPECT_TRUE(create_offline_project(s.pool, base({{"patientFirstName", ""}})));
  // One project and one queue row, both from the accepted creation; the six refusals before it
  // left nothing behind.
  EXPECT_EQ(s.sql("SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out, "1\n1\n");

  // Without a company in the profile nothing is read at all.
  ASSERT_TRUE(save_offline_profile(s.pool, profile({{"companyId", nullptr}})));
  // The company is checked before the project's members: the array would otherwise be refused for
  // its missing first name, but gives the same message as a good project.
  for (json p : {base(), json::array()}) {
    auto r = create_offline_project(s.pool, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Cannot create project offline: user profile is missing companyId. Please log in while online first.");
  }
  ASSERT_TRUE(clear_offline_profile_data(s.pool));
  // Having no profile at all is refused just like a profile without a company.
  EXPECT_FALSE(create_offline_project(s.pool, base()));
}

TEST_F(ProjectStore, MemberReadingRules) {
  struct Case {
    json extra;
    std::string column;
    std::string stored;
  };
  // Only JSON integers count for caseType, so 2.0 and "2" fall back to 0, and larger values are
  // cut to 32 bits: 4294967297 is 2^32 + 1 and is stored as 1. Dates take milliseconds as an
  // integer or as signed digits, so "+250" is a quarter second after 1970 began, or text in the
  // stored form. For pickup and delivery, anything else or a number out of range gives NULL.
  std::vector<Case> cases = {
      {{{"caseType", 2.0}}, "case_type", "0"},
      {{{"caseType", "2"}}, "case_type", "0"},
      {{{"caseType", 4294967297ll}}, "case_type", "1"},
      {{{"caseType", -1}}, "case_type", "-1"},
      {{{"projectType", "x"}}, "quote(project_type)", "''"},
      {{{"teeth", {{"a", 1}}}}, "quote(teeth)", "''"},
      {{{"notes", 5}}, "notes", ""},
      {{{"createdAt", "1714558830123"}}, "created_at", "2024-05-01 10:20:30.123"},
      {{{"createdAt", "2024-05-01 10:20:30"}}, "created_at", "2024-05-01 10:20:30"},
      {{{"createdAt", -1000}}, "created_at", "1969-12-31 23:59:59"},
      {{{"pickupDate", "2024-05-01T10:20:30Z"}}, "quote(pickup_date)", "NULL"},
      {{{"pickupDate", 1.5}}, "quote(pickup_date)", "NULL"},
      {{{"deliveryDate", "+250"}}, "delivery_date", "1970-01-01 00:00:00.250"},
      {{{"deliveryDate", "-"}}, "quote(delivery_date)", "NULL"},
      {{{"deliveryDate", "99999999999999999999"}}, "quote(delivery_date)", "NULL"},
      {{{"deliveryDate", 9223372036854775807ll}}, "quote(delivery_date)", "NULL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case, so no case reads or replaces the row of another.
    std::string id = "m" + std::to_string(n++);
    json p = base(c.extra);
    p["id"] = id;
    ASSERT_TRUE(create_offline_project(s.pool, p)) << c.extra.dump();
    // The column is spliced in as an SQL expression, which lets a case wrap it in quote() to tell
    // NULL from an empty text.
    EXPECT_EQ(s.sql("SELECT " + c.column + " FROM project WHERE project_id = '" + id + "'").out, c.stored + "\n")
        << c.extra.dump();
  }
}

TEST_F(ProjectStore, CreatedAtFallsBackToNowForUnreadableForms) {
  // Unlike the other dates, an unreadable createdAt becomes the current time instead of NULL. Text
  // with a fraction is not accepted as input, even though the store writes that form itself.
  for (json v : {json("2024-05-01T10:20:30Z"), json("2024-05-01 10:20:30.123"), json(1714558830123.5)}) {
    auto id = create_offline_project(s.pool, base({{"createdAt", v}}));
    ASSERT_TRUE(id);
    auto got = *get_offline_project(s.pool, *id);
    auto ms = std::stoll(got["createdAt"].get_ref<const std::string&>());
    // If one of these values were read after all, the result would be about 1714558830123. Asking
    // for a time more than 365 days later tells "now" apart from that without fixing a date.
    EXPECT_GT(ms, 1714558830123 + 86400000LL * 365) << v.dump();
  }
}

TEST_F(ProjectStore, ReplacingAnIdKeepsTheFirstQueuedPayload) {
  ASSERT_TRUE(create_offline_project(s.pool, base({{"id", "r"}, {"notes", "first"}})));
  ASSERT_TRUE(update_project_state(s.pool, "r", 3));
  ASSERT_TRUE(create_offline_project(s.pool, base({{"id", "r"}, {"notes", "second"}})));
  // The second creation replaces the whole row, so the state set to 3 is back at 0.
  EXPECT_EQ(s.sql("SELECT state, notes FROM project").out, "0|second\n");
  // The queue already holds a creation for this id and keeps its payload, so the cloud would be
  // sent "first" while the store shows "second".
  EXPECT_EQ(queued_payload("r")["notes"], "first");
}

TEST_F(ProjectStore, ListGetUpdateStateDelete) {
  EXPECT_EQ(*list_offline_projects(s.pool), json::array());
  ASSERT_TRUE(create_offline_project(s.pool, base({{"id", "old"}, {"createdAt", 1000}})));
  ASSERT_TRUE(create_offline_project(s.pool, base({{"id", "new"}, {"createdAt", 2000}})));
  auto list = *list_offline_projects(s.pool);
  ASSERT_EQ(list.size(), 2u);
  // Newest first by creation time: 2000 ms comes before 1000 ms, although "old" was inserted
  // first.
  EXPECT_EQ(list[0]["id"], "new");
  EXPECT_EQ(list[1]["id"], "old");

  EXPECT_EQ(*get_offline_project(s.pool, "none"), json(nullptr));

  // update: without state -> 0, without pickupDate -> NULL; creator and created-at stay.
  ASSERT_TRUE(update_project_state(s.pool, "old", 4));
  ASSERT_TRUE(s.pool.execute("UPDATE project SET pickup_date = '2024-01-01 00:00:00' WHERE project_id = 'old'"));
  // An update writes the editable columns whole, so what the page leaves out is reset and not
  // kept. It reads both key spellings, as a creation does.
  ASSERT_TRUE(update_offline_project(s.pool, base({{"id", "old"}, {"case_name", "Renamed"}, {"caseType", 7}})));
  EXPECT_EQ(s.sql("SELECT state, case_name, case_type, quote(pickup_date), creator_id, created_at FROM project WHERE "
                  "project_id = 'old'")
                .out,
            "0|Renamed|7|NULL|comp-1|1970-01-01 00:00:01\n");
  // Updating an unknown id succeeds and adds no row, whereas setting the state of an unknown id is
  // an error.
  ASSERT_TRUE(update_offline_project(s.pool, base({{"id", "ghost"}})));
  auto missing_id = update_offline_project(s.pool, base());
  ASSERT_FALSE(missing_id);
  EXPECT_EQ(missing_id.error(), "Missing project id");
  // The id is checked first and the names after it, under the same rules as in a creation.
  auto missing_name = update_offline_project(s.pool, json{{"id", "old"}});
  EXPECT_EQ(missing_name.error(), "Missing patientFirstName");

  auto nf = update_offline_project_state(s.pool, "ghost", 3);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error(), "Project not found: ghost");
  ASSERT_TRUE(update_offline_project_state(s.pool, "old", 3));
  // State 3 offers only "design", while 9 offers only "delete".
  EXPECT_EQ((*get_offline_project(s.pool, "old"))["actions"], json({"design"}));
  ASSERT_TRUE(update_offline_project_state(s.pool, "old", 9));
  EXPECT_EQ((*get_offline_project(s.pool, "old"))["actions"], json({"delete"}));

  ASSERT_TRUE(delete_offline_project(s.pool, "old"));
  ASSERT_TRUE(delete_offline_project(s.pool, "old"));
  // Deleting twice is fine, and deleting a project leaves its queued creation: one project remains
  // but still two queue rows. Clearing the projects below does not touch the queue either.
  EXPECT_EQ(s.sql("SELECT project_id FROM project; SELECT count(*) FROM sync_queue;").out, "new\n2\n");
  ASSERT_TRUE(clear_offline_project_data(s.pool));
  EXPECT_EQ(s.sql("SELECT count(*) FROM project; SELECT count(*) FROM sync_queue;").out, "0\n2\n");
}

TEST_F(ProjectStore, RowReadingFallbacks) {
  ASSERT_EQ(s.sql("INSERT INTO project (project_id, case_number, creator_id, notes, teeth, bridges, project_type, "
                  "created_at, patient_first_name, patient_last_name) VALUES ('raw', '', NULL, '', '', 'nope', '[1]', "
                  "'2024-05-01 10:20:30', 'a', 'b')")
                .status,
            0);
  auto got = *get_offline_project(s.pool, "raw");
  // A NULL creator reads as an empty string, and teeth or bridges that are not JSON read as an
  // empty array, so the row stays readable.
  EXPECT_EQ(got["creatorId"], "");
  EXPECT_EQ(got["teeth"], json::array());
  EXPECT_EQ(got["bridges"], json::array());
  EXPECT_EQ(got["projectType"], json::array({1}));  // read as it reads, whatever its type
  // The stored text has no fraction, so the milliseconds end in 000.
  EXPECT_EQ(got["createdAt"], "1714558830000");

}

// Rows written by another hand: a bad date, a state holding text, a pickup
// date that is no date. The list shows every row it can read and logs each one it
// cannot; the get of a bad row names it and its column.
TEST_F(ProjectStore, UnreadableRowsDoNotHideTheOthers) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(create_offline_project(s.pool, base({{"id", "good-" + std::to_string(i)}, {"createdAt", 1000 * i}})));
  struct Bad {
    std::string id, column, values;
  };
  // Each entry pairs the column expected in the message with the first four values of the insert:
  // id, state, created_at and pickup_date. Just one of them is bad, so the named column can only
  // be that one.
  const std::vector<Bad> bad = {
      {"bad-date", "created_at", "'bad-date', 0, 'not a date', NULL"},
      {"bad-state", "state", "'bad-state', 'three', '2024-05-01 10:20:30', NULL"},
      {"bad-pickup", "pickup_date", "'bad-pickup', 0, '2024-05-01 10:20:31', 'soon'"},
  };
  for (const auto& b : bad)
    ASSERT_EQ(s.sql("INSERT INTO project (project_id, state, created_at, "
                    "pickup_date, case_number, notes, patient_first_name, patient_last_name) VALUES (" +
                    b.values + ", '', '', 'a', 'b')")
                  .status,
              0)
        << b.id;

  log::Capture logs;
  auto all = list_offline_projects(s.pool);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> ids;
  for (const auto& p : *all) ids.push_back(p["id"]);
  // The list succeeds with the three good rows, still newest first. Failing as a whole would hide
  // projects that can be read.
  EXPECT_EQ(ids, (std::vector<std::string>{"good-2", "good-1", "good-0"}));
  for (const auto& b : bad) {
    EXPECT_TRUE(logs.contains("Skipped unreadable offline project " + b.id + ": error decoding column \"" +
                              b.column + "\""))
        << b.id;
    // With a single project there is nothing else to show, so the same damage is an error here,
    // and its text names the row and column as the log does.
    auto one = get_offline_project(s.pool, b.id);
    ASSERT_FALSE(one) << b.id;
    EXPECT_TRUE(one.error().starts_with("Failed to fetch project: project " + b.id + ": error decoding column \"" +
                                        b.column + "\""))
        << one.error();
  }
  EXPECT_TRUE(get_offline_project(s.pool, "good-1")) << "a good row still reads";
}

// The page's text of a project is written straight from the row: stored
// JSON that is already in written-back form is copied, anything else comes
// out as parsing and writing it again gives, and texts are escaped as the
// JSON writer escapes them (invalid UTF-8 replaced).
TEST_F(ProjectStore, TextFormMatchesTheJsonWriter) {
  // Each text goes into teeth, bridges and project_type alike. A plain copy would be wrong for
  // most of them: after parsing, 1.50 is written as 1.5, and of a duplicate key only the last
  // value is left.
  const std::string stored[] = {
      R"([{"idxs":[11,12],"material":2}])",  // written-back form
      R"([ {"material":2, "idxs":[11]} ])",  // blanks, unsorted keys
      R"([{"a":1,"a":2}])",                  // duplicate key
      R"([1.50,-0,12345678901234567890])",   // non-integers, "-0", a number too long to copy
      R"(["a\/b","\u0041","\u001f","é"])",   // escapes the writer does not use, non-ASCII
      R"({"x":[[[]]],"y":{"z":null,"t":true,"f":false}})",
      "[1] x",                               // trailing text: not JSON
  };
  std::vector<std::string> texts = {"plain", "quote\" back\\ nl\n tab\t bell\x07", "caf\xC3\xA9", "bad\xFC byte",
                                   "\xED\xA0\x80 surrogate"};
  // Adds the shared edge cases of byte sequences, so the escaping is tried on more than the few
  // texts above.
  for (const auto& c : test_support::kUtf8EdgeCases) texts.emplace_back(c.bytes);
  int n = 0;
  for (const auto& teeth : stored)
    for (const auto& name : texts) {
      const std::string id = "t" + std::to_string(n++);
      auto ins = s.pool.execute(
          "INSERT INTO project (project_id, case_number, notes, teeth, bridges, project_type, created_at, "
          "patient_first_name, patient_last_name, case_name) VALUES (?, '', ?, ?, ?, ?, '2024-05-01 10:20:30', ?, 'b', ?)",
          {id, name, teeth, teeth, teeth, name, name});
      ASSERT_TRUE(ins) << ins.error().to_string();
      auto text = get_offline_project_text(s.pool, id);
      ASSERT_TRUE(text) << text.error();
      // With exceptions turned off, text that is not JSON gives a discarded value instead of
      // throwing. "[1] x" is such a case, and the project then shows [].
      const json back = json::parse(teeth, nullptr, false);
      const std::string want_json = back.is_discarded() ? "[]" : back.dump();
      // The arguments ask for compact output, characters outside ASCII left as they are, and
      // invalid bytes replaced by U+FFFD. The writer's default would throw on those bytes.
      const std::string want_text = json(name).dump(-1, ' ', false, json::error_handler_t::replace);
      SCOPED_TRACE(teeth + " / " + name);
      // The comma after the value makes sure it ends there and is not just the beginning of a
      // longer one.
      EXPECT_NE(text->find("\"teeth\":" + want_json + ","), std::string::npos) << *text;
      EXPECT_NE(text->find("\"patientFirstName\":" + want_text + ","), std::string::npos) << *text;
      // The whole text reads back as the json value the page gets.
      EXPECT_EQ(json::parse(*text).dump(-1, ' ', false, json::error_handler_t::replace), *text);
    }
  auto list = list_offline_projects_text(s.pool);
  ASSERT_TRUE(list);
  // As many entries as rows inserted, so none was skipped as unreadable.
  EXPECT_EQ(json::parse(*list).size(), static_cast<std::size_t>(n));
  EXPECT_EQ(json::parse(*list).dump(-1, ' ', false, json::error_handler_t::replace), *list);
  // An unknown id gives the JSON text null, in line with the json form of the call.
  EXPECT_EQ(*get_offline_project_text(s.pool, "none"), "null");
}

TEST_F(ProjectStore, FailedEnqueueFailsTheCreationAndStoresNothing) {
  log::Capture logs;
  ASSERT_EQ(s.sql("CREATE TRIGGER refuse BEFORE INSERT ON sync_queue BEGIN SELECT RAISE(ABORT, 'queue full'); END;")
                .status,
            0);
  // The project row and its queued creation stand or fall together. A project stored without its
  // queue row would have nothing to send it to the cloud.
  auto r = create_offline_project(s.pool, base({{"id", "lost"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create project: queue full");
  // The log names the action and the project, while the caller gets the creation's own message
  // with the same cause.
  EXPECT_TRUE(logs.contains("Failed to enqueue create_project for lost: queue full"));
  EXPECT_EQ(s.sql("SELECT count(*) FROM project").out, "0\n");
}

// ---------------------------------------------------------------------------
// Companies

TEST(OfflineCompany, CreateReadReplaceDelete) {
  auto s = Store::open();
  ASSERT_TRUE(create_offline_company(s.pool, {{"id", "c1"}, {"name", "Lab"}, {"isManufacturer", true}, {"city", "X"}}));
  auto got = get_offline_company(s.pool, "c1");
  ASSERT_TRUE(got) << got.error();
  // The page gets a full company of 27 members although very little is stored; the rest is filled
  // with fixed values, such as true for assignableForPickup and an empty city.
  EXPECT_EQ(got->size(), 27u);
  EXPECT_EQ(got->begin().key(), "assignableForPickup");
  EXPECT_EQ((*got)["isManufacturer"], true);
  EXPECT_EQ((*got)["isLaboratory"], false);
  EXPECT_EQ((*got)["assignableForPickup"], true);
  EXPECT_EQ((*got)["updatedAt"], json(nullptr));
  EXPECT_EQ((*got)["city"], "");  // only id, name and the manufacturer flag are stored
  EXPECT_TRUE(std::regex_match((*got)["createdAt"].get_ref<const std::string&>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  ASSERT_TRUE(create_offline_company(s.pool, {{"id", "c1"}, {"name", "Lab2"}, {"isManufacturer", 1}}));
  // The 1 is not a JSON true, so the flag that was set before is now 0: the same id replaces the
  // whole row and does not merge into it.
  EXPECT_EQ(s.sql("SELECT id, name, is_manufacturer FROM company").out, "c1|Lab2|0\n");
  // Another id with the same name replaces the first row.
  ASSERT_TRUE(create_offline_company(s.pool, {{"id", "c2"}, {"name", "Lab2"}}));
  // Both the id and the name are unique, so storing c2 as "Lab2" removed c1, and looking up c1 now
  // gives JSON null.
  EXPECT_EQ(*get_offline_company(s.pool, "c1"), json(nullptr));
  ASSERT_TRUE(clear_offline_company_data(s.pool, "c2"));
  ASSERT_TRUE(clear_offline_company_data(s.pool, "c2"));
  EXPECT_EQ(s.sql("SELECT count(*) FROM company").out, "0\n");
}

TEST(OfflineCompany, Refusals) {
  auto s = Store::open();
  struct Case {
    json c;
    const char* error;
  };
  // The id is checked before the name, and a value of the wrong type counts as missing, as for
  // profiles and projects.
  std::vector<Case> cases = {
      {{{"id", 7}, {"name", "n"}}, "Missing id"},
      {json::object(), "Missing id"},
      {json::array(), "Missing id"},
      {{{"id", "c"}}, "Missing name"},
      {{{"id", "c"}, {"name", nullptr}}, "Missing name"},
  };
  for (const auto& c : cases) {
    auto r = create_offline_company(s.pool, c.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << c.c.dump();
  }
  // An empty name is still a string, so it is accepted.
  EXPECT_TRUE(create_offline_company(s.pool, {{"id", "c"}, {"name", ""}}));
}

}  // namespace
}  // namespace pellam::offline
