// NewProject (consumed) and the command payload records with their debug texts.
#include <gtest/gtest.h>

#include "model/records.hpp"

using namespace pellam::model;

namespace {

// Holds all 12 members, so a table row can change one or two of them and leave the rest valid. The
// teeth entry gives only idxs and shade.
json valid_new_project() {
  return json::parse(R"({"id":"n1","patient_first_name":"A","patient_last_name":"B",
    "case_number":"1","case_name":"c","case_type":2,"notes":"n","teeth":[{"idxs":[1],"shade":"A1"}],
    "bridges":[1,2],"created_at":1700000000000,"scanner_data_source":"s",
    "project_type":{"FreeMode":{}}})");
}

// An empty string stands for success, so a table row expecting "" means the input is accepted. The
// value is taken by copy because the reader is handed it with std::move.
std::string new_project_outcome(json v) {
  auto r = deserialize_new_project(std::move(v));
  return r ? std::string() : r.error().message;
}

// The value is JSON text, not a plain string: "null" stores a JSON null and "[]" an empty list.
// Working on a copy lets calls nest and leaves the caller's object unchanged.
json set(json v, const char* key, const char* value) {
  v[key] = json::parse(value);
  return v;
}
json drop(json v, std::initializer_list<const char*> keys) {
  for (auto k : keys) v.erase(k);
  return v;
}

// Here created_at is the text "0", whereas NewProject takes an integer. The result is dumped to
// text and spliced into larger payloads by the command tests.
json valid_project_json() {
  return json::parse(R"({"id":"p","state":0,"patient_first_name":"","patient_last_name":"",
    "case_number":"","case_name":"","case_type":0,"creator_id":"","files":[],"notes":"","teeth":[],
    "bridges":[],"created_at":"0","actions":[],"pickup_date":"","delivery_date":"","transfers":[],
    "scanner_data_source":""})");
}

}  // namespace

TEST(NewProject, Reading) {
  struct C { const char* what; json input; std::string expected; };
  const json v = valid_new_project();
  // Rows with two faults pin down which one is reported. Present members are read in sorted key
  // order, so a bad bridges wins over a bad teeth. Missing members are reported only after that,
  // so the 7 inside teeth is named even though id is absent. The numeric rows sit on the limits:
  // 4294967295 fits u32 and 4294967296 does not, while 2147483648 is one above the i32 maximum.
  const C table[] = {
      {"all members", v, ""},
      {"no optionals", drop(v, {"created_at", "project_type"}), ""},
      {"no notes", drop(v, {"notes"}), "missing field `notes`"},
      {"no id and notes", drop(v, {"id", "notes"}), "missing field `id`"},
      {"no case_type and notes", drop(v, {"case_type", "notes"}), "missing field `case_type`"},
      {"empty lists", set(set(v, "teeth", "[]"), "bridges", "[]"), ""},
      {"no teeth", drop(v, {"teeth"}), "missing field `teeth`"},
      {"teeth null", set(v, "teeth", "null"), "invalid type: null, expected a sequence"},
      {"bridges negative", set(v, "bridges", "[1,-1]"), "invalid value: integer `-1`, expected u32"},
      {"bridges above", set(v, "bridges", "[4294967296]"), "invalid value: integer `4294967296`, expected u32"},
      {"bridges max", set(v, "bridges", "[4294967295]"), ""},
      {"created_at float", set(v, "created_at", "1.5"), "invalid type: floating point `1.5`, expected i64"},
      {"case_type above", set(v, "case_type", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {"case_type null", set(v, "case_type", "null"), "invalid type: null, expected i32"},
      {"id null", set(v, "id", "null"), "invalid type: null, expected a string"},
      {"id int", set(v, "id", "7"), "invalid type: integer `7`, expected a string"},
      {"project_type empty", set(v, "project_type", "{}"), "invalid value: map, expected map with a single key"},
      {"bridges before teeth", set(set(v, "teeth", "5"), "bridges", "true"),
       "invalid type: boolean `true`, expected a sequence"},
      {"teeth bad before missing id", drop(set(v, "teeth", R"([{"idxs":[1]},7])"), {"id"}),
       "invalid type: integer `7`, expected struct Teeth"},
      {"project members ignored",
       set(set(set(v, "state", R"({"x":1})"), "files", "7"), "transfers", "null"), ""},
      {"not a record", json(42), "invalid type: integer `42`, expected struct NewProject"},
      {"null", json(nullptr), "invalid type: null, expected struct NewProject"},
  };
  for (const auto& c : table) {
    // Names the row in any failure message, since the EXPECT below is shared by the whole table
    // and lets later rows run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(new_project_outcome(c.input), c.expected);
  }

  auto r = deserialize_new_project(valid_new_project());
  ASSERT_TRUE(r);
  // This number needs more than 32 bits, so it also shows that the value is not narrowed.
  EXPECT_EQ(r->created_at, 1700000000000);
  EXPECT_EQ(r->teeth.at(0).shade, "A1");
  ASSERT_TRUE(r->project_type);
  // Variant indexes start at zero, so FreeMode is the third alternative.
  EXPECT_EQ(r->project_type->index(), 2u);
  // For these two members null reads the same as absent, unlike case_type or id, where null is an
  // error.
  auto bare = deserialize_new_project(set(set(v, "created_at", "null"), "project_type", "null"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->created_at);
  EXPECT_FALSE(bare->project_type);

  // Builds the positional form of the same record. The keys follow the record's own member order,
  // not the sorted order in which an object is read, so swapping two here would put values in the
  // wrong members.
  json arr = json::array();
  for (auto key : {"id", "patient_first_name", "patient_last_name", "case_number", "case_name",
                   "case_type", "notes", "teeth", "bridges", "created_at", "scanner_data_source",
                   "project_type"})
    arr.push_back(v[key]);
  // Reads a copy so that arr can be reused for the length checks. The whole result must equal the
  // one read from the object form.
  EXPECT_EQ(deserialize_new_project(json(arr)), r);
  json longer = arr;
  longer.push_back(1);
  EXPECT_EQ(new_project_outcome(longer), "invalid length 13, expected fewer elements in array");
  // This removes project_type, which an object may leave out. In an array every position must be
  // filled, so 11 elements fail even though the lost one is optional.
  arr.erase(arr.end() - 1);
  EXPECT_EQ(new_project_outcome(arr), "invalid length 11, expected struct NewProject with 12 elements");
}

// The consumed reading gives the same Teeth as the kept one, failures included.
TEST(NewProject, ConsumedTeethMatchKept) {
  // The first list mixes an object that has an unknown member x with a full 12-element array. The
  // others bring in a non-record element, a negative index and an array of a single element.
  const char* lists[] = {
      R"([{"idxs":[1,2],"type":"","shade":null,"x":{"y":1}}, [[3],"a",null,null,null,null,null,null,null,null,null,"c"]])",
      R"([{"idxs":[1]},7])",
      R"([{"idxs":[-1]}])",
      R"([[[1]]])",
  };
  for (auto text : lists) {
    SCOPED_TRACE(text);
    auto kept = deserialize_teeth_list(json::parse(text));
    // The same list goes in as one member of a valid NewProject, so any failure can only come from
    // teeth and has to surface unchanged from the nested read.
    auto consumed = deserialize_new_project(set(valid_new_project(), "teeth", text));
    // The kept reading sets the expectation, so no result is written out by hand. Both success and
    // failure are compared, and the failure branch compares whole error objects rather than just
    // messages.
    if (kept) {
      ASSERT_TRUE(consumed) << consumed.error().message;
      EXPECT_EQ(consumed->teeth, *kept);
    } else {
      ASSERT_FALSE(consumed);
      EXPECT_EQ(consumed.error(), kept.error());
    }
  }
}

TEST(CommandPayloads, Reading) {
  const std::string project = valid_project_json().dump();
  // Like new_project_outcome, auth and dyn return "" on success and the error message otherwise.
  auto auth = [](const std::string& text) {
    auto r = deserialize_auth_project_msg(json::parse(text));
    return r ? std::string() : r.error().message;
  };
  auto dyn = [](const std::string& text) {
    auto r = deserialize_dynamic_scan_params(json::parse(text));
    return r ? std::string() : r.error().message;
  };
  struct C { std::string got; std::string expected; };
  // With token 1 and deviceType 2 both wrong, deviceType is reported because its key sorts first.
  // An AuthProjectMsg array needs exactly 10 elements, so 9 fail even though the trailing ones may
  // be null. For colors_event, [] is the record in positional form with its one element lacking,
  // while {"colors":[]} is a valid record with an empty list.
  const C table[] = {
      {auth(R"({"project":)" + project + R"(,"token":"t"})"), ""},
      {auth(R"({"project":)" + project + R"(,"token":null})"), "invalid type: null, expected a string"},
      {auth(R"({"project":)" + project + R"(,"token":1,"deviceType":2})"), "invalid type: integer `2`, expected a string"},
      {auth(R"({"token":"t"})"), "missing field `project`"},
      {auth(R"({"project":5,"token":"t"})"), "invalid type: integer `5`, expected struct Project"},
      {auth(R"({"project":{},"token":"t"})"), "missing field `id`"},
      {auth("[" + project + R"(,"t",null,null,null,null,null,null,null])"),
       "invalid length 9, expected struct AuthProjectMsg with 10 elements"},
      {auth("[" + project + R"(,"t",null,null,null,null,null,null,null,null,1])"),
       "invalid length 11, expected fewer elements in array"},
      {auth("[" + project + R"(,"t",null,null,null,null,null,true,null,null])"), ""},
      {dyn("{}"), ""},
      {dyn("[]"), "invalid length 0, expected struct DynamicScanParams with 2 elements"},
      {dyn(R"({"request":{"project":["a","b","c"]}})"), "missing field `action`"},
      {dyn(R"({"request":{"action":2147483648}})"), "invalid value: integer `2147483648`, expected i32"},
      {dyn(R"({"request":{"action":"2"}})"), R"(invalid type: string "2", expected i32)"},
      {dyn(R"({"request":7})"), "invalid type: integer `7`, expected struct RequestParams"},
      {dyn(R"({"colors_event":[]})"), "invalid length 0, expected struct ColorEventsParams with 1 element"},
      {dyn(R"({"colors_event":{"colors":[]}})"), ""},
      {dyn(R"({"colors_event":{"colors":null}})"), "invalid type: null, expected a sequence"},
      {dyn(R"({"colors_event":{"colors":[5]}})"), "invalid type: integer `5`, expected struct Color"},
      {dyn(R"({"colors_event":{"colors":[{"name":"a","used":true}]}})"), "missing field `hex`"},
      {dyn(R"({"colors_event":{"colors":[{"name":"a","hex":"#f","used":"yes"}]}})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {dyn(R"({"request":{"action":1,"project":{"id":"a","name":"b"}}})"), "missing field `color`"},
      {dyn(R"({"extra":1,"request":{"action":1,"extra":[]}})"), ""},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // Rows carry no name, so the zero-based index identifies a failing one. The readers have
    // already run by now, while the table was being built.
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].got, table[i].expected);
  }

  // isOnline is null and deviceType is left out; both must end up as empty optionals.
  auto msg = deserialize_auth_project_msg(json::parse(R"({"project":)" + project + R"(,"token":"t","isOnline":null})"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->token, "t");
  EXPECT_FALSE(msg->isOnline);
  EXPECT_FALSE(msg->deviceType);
  auto pd = deserialize_project_data(json::parse(R"(["i","n","c"])"));
  ASSERT_TRUE(pd);
  EXPECT_EQ(*pd, (ProjectData{"i", "n", "c"}));
  // One list may mix positional and keyed records, as each element is read on its own.
  auto colors = deserialize_color_list(json::parse(R"([["r","#f00",true],{"name":"g","hex":"#0f0","used":false}])"));
  ASSERT_TRUE(colors);
  EXPECT_EQ(colors->size(), 2u);
}

TEST(DebugTexts, TransfersAndDynamicScan) {
  // The strings carry a quote, a newline and a backslash to exercise escaping: the newline must
  // print as the two characters \n. Status 7 and state -1 have no names, so they print as plain
  // numbers.
  ProjectTransfer t{"t\"1", "p\n", "a", "b", 7, -1, "0", "", true, "d\\"};
  EXPECT_EQ(fmt_project_transfer(t),
            R"(ProjectTransfer { id: "t\"1", project_id: "p\n", from_company_id: "a", to_company_id: "b", )"
            R"(status: 7, project_state: -1, created_at: "0", completed_at: "", is_reversed: true, from_debtor_no: "d\\" })");
  t.status = 2;
  t.project_state = 4;
  // With status 2 and state 4 the names replace the numbers. Only this fragment is searched for,
  // not the full list text.
  EXPECT_NE(fmt_transfer_list({t, t}).find("status: Sent, project_state: Designed"), std::string::npos);
  EXPECT_EQ(fmt_transfer_list({}), "[]");
  EXPECT_EQ(fmt_project_state(13), "Ready");
  // State 13 still has a name, while 14 falls back to its digits.
  EXPECT_EQ(fmt_project_state(14), "14");
  EXPECT_EQ(fmt_transfer_status(4), "Declined");
  EXPECT_EQ(fmt_transfer_status(-3), "-3");

  EXPECT_EQ(fmt_dynamic_scan_params({RequestParams{2, std::nullopt}, std::nullopt}),
            "DynamicScanParams { request: Some(RequestParams { action: 2, project: None }), colors_event: None }");
  EXPECT_EQ(fmt_color_events_params({}), "ColorEventsParams { colors: [] }");
  // Fills both optionals, so Some(...) wraps nested records at each level, and uses two colors to
  // show the separator and both boolean spellings.
  DynamicScanParams full{RequestParams{-5, ProjectData{"i", "n", "#1"}},
                         ColorEventsParams{{Color{"r", "#f00", true}, Color{"g", "#0f0", false}}}};
  EXPECT_EQ(fmt_dynamic_scan_params(full),
            R"(DynamicScanParams { request: Some(RequestParams { action: -5, project: Some(ProjectData { id: "i", name: "n", color: "#1" }) }), )"
            R"(colors_event: Some(ColorEventsParams { colors: [Color { name: "r", hex: "#f00", used: true }, Color { name: "g", hex: "#0f0", used: false }] }) })");
}
