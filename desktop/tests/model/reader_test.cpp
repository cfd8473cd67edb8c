// Reading rules of the model's records, table by table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/json_reader.hpp"
#include "model/records.hpp"

using namespace pellam::model;

namespace {

// "" when the read succeeded, else the failure text.
template <class T>
std::string outcome(const ReadResult<T>& r) {
  return r ? std::string() : r.error().message;
}

using Reader = std::function<std::string(const json&)>;

// Hides the result type of a deserializer behind one signature, from JSON value to failure text,
// so that a single table can mix files, teeth and projects. The callable is captured by value and
// outlives this call.
template <class F>
Reader reader(F f) {
  return [f](const json& v) { return outcome(f(v)); };
}

struct Case {
  const char* what;
  Reader read;
  std::string input;     // JSON text
  std::string expected;  // "" = read succeeds
};

// Each input is parsed here, not by the readers, so it must be well-formed JSON, and the readers
// see what the parser made of it: numbers already sorted into integer or floating point, and
// repeated keys already reduced to one. The trace names the failing case, since all cases share
// one expectation line.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.input);
    EXPECT_EQ(c.read(json::parse(c.input)), c.expected);
  }
}

const Reader file = reader(deserialize_file);
const Reader transfer = reader(deserialize_project_transfer);
const Reader teeth = reader(deserialize_teeth);
const Reader teeth_list = reader(deserialize_teeth_list);
const Reader project_type = reader(deserialize_project_type);
const Reader project = reader(deserialize_project);
const Reader auth = reader(deserialize_auth_project_msg);
const Reader dynamic_scan = reader(deserialize_dynamic_scan_params);
const Reader request = reader(deserialize_request_params);
const Reader color_events = reader(deserialize_color_events_params);
const Reader color = reader(deserialize_color);
const Reader project_data = reader(deserialize_project_data);
// Passes a temporary copy, so whatever the function does with its argument leaves the value of the
// case alone.
const Reader new_project = [](const json& v) { return outcome(deserialize_new_project(json(v))); };

// Has all ten members of a transfer. It is kept as text because it is used in two ways: spliced
// into the project below, and parsed alone as the base of the is_reversed cases.
const char* valid_transfer =
    R"({"id":"t","project_id":"p","from_company_id":"a","to_company_id":"b","status":2,)"
    R"("project_state":4,"created_at":"1700000000000","completed_at":"","is_reversed":false,)"
    R"("from_debtor_no":"d"})";

// Builds a new value at each call, so a test may change its own. It has 18 of the 20 members;
// assigned_at and project_type are left out because they are optional. The two files use the
// object form and the array form on purpose, and the one bridge is the largest u32, 4294967295.
json valid_project() {
  return json::parse(std::string(R"({"id":"p1","state":3,"patient_first_name":"Ann",
    "patient_last_name":"Lee","case_number":"C1","case_name":"Crown","case_type":1,
    "creator_id":"co","files":[{"id":"f1","name":"a.stl"},["f2","b.stl"]],"notes":"",
    "teeth":[{"idxs":[11,3,3],"shade":"A2"}],"bridges":[4294967295],
    "created_at":"1700000000123","actions":["x"],"pickup_date":"","delivery_date":"",
    "transfers":[)") + valid_transfer + R"(],"scanner_data_source":"s"})");
}

// Sets or adds one member in a copy of base. The value is JSON text, so a string needs its own
// quotes: "2" inside a raw literal is a text, a bare 2 is a number. The result is dumped and
// parsed again by run_cases, which keeps 5.0 a floating point number and turns 1e3 into 1000.0.
std::string with(json base, const std::string& key, const std::string& value_json) {
  base[key] = json::parse(value_json);
  return base.dump();
}
// Erasing a key that is not there does nothing, so a misspelt key would leave the record complete
// and the case would not test a missing member.
std::string without(json base, std::initializer_list<const char*> keys) {
  for (auto k : keys) base.erase(k);
  return base.dump();
}

// Here created_at is a number, read as i64, while in the project above it is a text. The i64
// limits in MemberKinds depend on that.
json valid_new_project() {
  return json::parse(R"({"id":"n1","patient_first_name":"A","patient_last_name":"B",
    "case_number":"1","case_name":"c","case_type":2,"notes":"n","teeth":[{"idxs":[1]}],
    "bridges":[1,2],"created_at":1700000000000,"scanner_data_source":"s",
    "project_type":{"FreeMode":{}}})");
}

}  // namespace

TEST(RecordRules, RecordFromValueAndArrayForm) {
  // Elements are read in order before the length is judged, so a bad element hides a wrong length:
  // [1] complains of the integer, not of the missing second element. Too few elements names the
  // full count, too many says "fewer elements". Optional members take up a place as well: [] fails
  // for DynamicScanParams, and [null,null] is accepted.
  run_cases({
      {"null", file, "null", "invalid type: null, expected struct File"},
      {"bool", file, "true", "invalid type: boolean `true`, expected struct File"},
      {"int", file, "7", "invalid type: integer `7`, expected struct File"},
      {"string", file, R"("a\"b")", R"(invalid type: string "a\"b", expected struct File)"},
      {"empty array", file, "[]", "invalid length 0, expected struct File with 2 elements"},
      {"short array", file, R"(["a"])", "invalid length 1, expected struct File with 2 elements"},
      {"long array", file, R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {"bad element before length", file, R"([1])", "invalid type: integer `1`, expected a string"},
      {"long array bad element", file, R"(["a",2,"c"])", "invalid type: integer `2`, expected a string"},
      {"exact array", file, R"(["a","b"])", ""},
      {"project empty array", project, "[]", "invalid length 0, expected struct Project with 20 elements"},
      {"transfer 9", transfer, R"(["a","b","c","d",1,2,"e","f",true])",
       "invalid length 9, expected struct ProjectTransfer with 10 elements"},
      {"one member singular", color_events, "[]",
       "invalid length 0, expected struct ColorEventsParams with 1 element"},
      {"optional members take elements", dynamic_scan, "[]",
       "invalid length 0, expected struct DynamicScanParams with 2 elements"},
      {"nulls for optional", dynamic_scan, "[null,null]", ""},
  });
  auto r = deserialize_file(json::parse(R"(["a","b"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (File{"a", "b"}));
}

TEST(RecordRules, ObjectFormOrderAndKeys) {
  // The JSON object keeps its keys in byte order, and members are checked in that order, whatever
  // the order in the text: with {"type":5,"idxs":7} the 7 is reported, as idxs sorts before type.
  // Missing members are looked for only after the present ones have been read, and then in
  // declaration order. That is why a bad notes is reported before a missing id. Keys not listed,
  // including those that differ in case, are skipped.
  run_cases({
      {"bad value before missing", file, R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {"key case matters", file, R"({"Id":"a","name":"b"})", "missing field `id`"},
      {"missing in declaration order", file, "{}", "missing field `id`"},
      {"missing second", file, R"({"id":"a"})", "missing field `name`"},
      {"unlisted skipped unread", file, R"({"zzz":{"any":[1,2]},"id":"a","name":"b"})", ""},
      {"byte order beats text order", teeth, R"({"type":5,"idxs":7})",
       "invalid type: integer `7`, expected a sequence"},
      {"project notes before state", project, with(json::parse(with(valid_project(), "state", "true")), "notes", "5"),
       "invalid type: integer `5`, expected a string"},
      {"bad value before missing id", project,
       without(json::parse(with(valid_project(), "notes", "5")), {"id"}),
       "invalid type: integer `5`, expected a string"},
      {"camelCase skipped", project,
       without(json::parse(with(valid_project(), "patientFirstName", R"("A")")), {"patient_first_name"}),
       "missing field `patient_first_name`"},
      {"project empty object", project, "{}", "missing field `id`"},
      {"auth missing project first", auth, "{}", "missing field `project`"},
      {"later duplicate wins silently", file, R"({"id":"a","id":"b","name":"n"})", ""},
  });
  // The parser keeps the last value of a repeated key, so the reader gets one id only and has no
  // duplicate to report.
  auto r = deserialize_file(json::parse(R"({"id":"first","name":"n","id":"later"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "later");
}

TEST(RecordRules, MemberKinds) {
  const std::string p = valid_project().dump();
  // A wrong kind is an invalid type, and an integer out of range an invalid value. The parser sets
  // the border between them: 9223372036854775808 still fits an unsigned 64-bit integer and is
  // reported as an integer, but -9223372036854775809 fits no integer type, becomes a double and is
  // reported as floating point -9223372036854776000.0. No conversion is made between kinds, so 5.0
  // is no i32 and 0 is no boolean.
  run_cases({
      {"i32 float", project, with(valid_project(), "state", "5.0"), "invalid type: floating point `5.0`, expected i32"},
      {"i32 exponent", project, with(valid_project(), "state", "1e3"), "invalid type: floating point `1000.0`, expected i32"},
      {"i32 above", project, with(valid_project(), "state", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {"i32 below", project, with(valid_project(), "state", "-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {"i32 min", project, with(valid_project(), "state", "-2147483648"), ""},
      {"i32 unnamed state", project, with(valid_project(), "state", "99"), ""},
      {"i32 text digits", project, with(valid_project(), "case_type", R"("2")"), R"(invalid type: string "2", expected i32)"},
      {"u32 negative", project, with(valid_project(), "bridges", "[1,-1]"), "invalid value: integer `-1`, expected u32"},
      {"u32 above", teeth, R"({"idxs":[4294967296]})", "invalid value: integer `4294967296`, expected u32"},
      {"u32 float", teeth, R"({"idxs":[1.5]})", "invalid type: floating point `1.5`, expected u32"},
      {"u32 max", teeth, R"({"idxs":[4294967295, 40]})", ""},
      {"bool from int", transfer, with(json::parse(valid_transfer), "is_reversed", "0"), "invalid type: integer `0`, expected a boolean"},
      {"bool from text", transfer, with(json::parse(valid_transfer), "is_reversed", R"("true")"), R"(invalid type: string "true", expected a boolean)"},
      {"text from int", file, R"({"id":1,"name":"b"})", "invalid type: integer `1`, expected a string"},
      {"required text null", project, with(valid_project(), "notes", "null"), "invalid type: null, expected a string"},
      {"empty text is a text", file, R"({"id":"","name":""})", ""},
      {"i64 above", new_project, with(valid_new_project(), "created_at", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 min", new_project, with(valid_new_project(), "created_at", "-9223372036854775808"), ""},
      {"i64 beyond min is float", new_project, with(valid_new_project(), "created_at", "-9223372036854775809"),
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"u64 beyond is float", teeth, R"({"idxs":[18446744073709551616]})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
  });
}

TEST(RecordRules, ListsOptionalsAndNesting) {
  // A failure inside a list or a nested record comes out with its text unchanged and without a
  // path: a file lacking its name gives the same message as a file read alone. Optional members
  // accept null, but any other value must have the right kind.
  run_cases({
      {"list from map", project, with(valid_project(), "files", "{}"), "invalid type: map, expected a sequence"},
      {"empty list", project, with(valid_project(), "files", "[]"), ""},
      {"nested failure unchanged", project, with(valid_project(), "files", R"([{"id":"a"}])"), "missing field `name`"},
      {"list element not a record", project, with(valid_project(), "transfers", "[5]"),
       "invalid type: integer `5`, expected struct ProjectTransfer"},
      {"teeth list element", teeth_list, R"([{"idxs":[1]},7])", "invalid type: integer `7`, expected struct Teeth"},
      {"teeth list map", teeth_list, "{}", "invalid type: map, expected a sequence"},
      {"idxs null", teeth, R"({"idxs":null})", "invalid type: null, expected a sequence"},
      {"optional text bad", project, with(valid_project(), "assigned_at", "5"), "invalid type: integer `5`, expected a string"},
      {"optional text null", project, with(valid_project(), "assigned_at", "null"), ""},
      {"optional bool bad", auth, R"({"project":)" + valid_project().dump() + R"(,"token":"t","isOnline":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"project type bad kind", project, with(valid_project(), "project_type", "5"),
       "invalid type: integer `5`, expected string or map"},
      {"teeth array full", teeth, R"([[1,2],null,null,null,null,null,null,null,null,null,null,null])", ""},
      {"teeth array short", teeth, R"([[1,2]])", "invalid length 1, expected struct Teeth with 12 elements"},
      {"teeth array long", teeth, R"([[1],null,null,null,null,null,null,null,null,null,null,null,5])",
       "invalid length 13, expected fewer elements in array"},
      {"teeth array long bad early", teeth, R"([[1],3,null,null,null,null,null,null,null,null,null,null,5])",
       "invalid type: integer `3`, expected a string"},
      {"implant_based is text", teeth, R"({"idxs":[1],"implant_based":true})",
       "invalid type: boolean `true`, expected a string"},
      {"shade bad before missing idxs", teeth, R"({"shade":5})", "invalid type: integer `5`, expected a string"},
      {"idxs in capitals", teeth, R"({"IDXS":[1]})", "missing field `idxs`"},
  });

  // Idxs keep their order and their repeats. The null shade reads as absent, while the empty type
  // is a text that is present. The key materialCategory is not the listed spelling, so it is
  // skipped and material_category stays empty.
  auto t = deserialize_teeth(json::parse(R"({"idxs":[11,3,3],"shade":null,"type":"","materialCategory":"x"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idxs, (std::vector<std::uint32_t>{11, 3, 3}));
  EXPECT_FALSE(t->shade);
  EXPECT_EQ(t->type, std::optional<std::string>(""));
  EXPECT_FALSE(t->material_category);

  auto p = deserialize_project(valid_project());
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->files, (std::vector<File>{{"f1", "a.stl"}, {"f2", "b.stl"}}));
  EXPECT_FALSE(p->assigned_at);
  EXPECT_FALSE(p->project_type);
  EXPECT_EQ(p->transfers.at(0).status, 2);
  // An optional member given as null must equal one left out, so this project compares equal to
  // the one read without the two keys.
  auto nulls = valid_project();
  nulls["assigned_at"] = nullptr;
  nulls["project_type"] = nullptr;
  EXPECT_EQ(deserialize_project(nulls), p);

  // The array form in declaration order gives the same project.
  json arr = json::array();
  // These 20 keys spell out the declaration order, which the array form depends on. The two keys
  // that valid_project leaves out come back from value() as null, which fills their places.
  for (auto key : {"id", "state", "patient_first_name", "patient_last_name", "case_number",
                   "case_name", "case_type", "creator_id", "files", "notes", "teeth", "bridges",
                   "created_at", "actions", "pickup_date", "delivery_date", "assigned_at",
                   "transfers", "scanner_data_source", "project_type"})
    arr.push_back(valid_project().value(key, json()));
  EXPECT_EQ(deserialize_project(arr), p);
  auto long_arr = arr;
  long_arr.push_back(1);
  EXPECT_EQ(outcome(deserialize_project(long_arr)), "invalid length 21, expected fewer elements in array");
  // Place 3 is patient_last_name, a text. The number there is met while the elements are read, so
  // it is reported instead of the length 21.
  long_arr[3] = 9;
  EXPECT_EQ(outcome(deserialize_project(long_arr)), "invalid type: integer `9`, expected a string");
  // The element dropped is the null for project_type. Although that member is optional, 19
  // elements are too few.
  arr.erase(arr.end() - 1);
  EXPECT_EQ(outcome(deserialize_project(arr)), "invalid length 19, expected struct Project with 20 elements");
}

TEST(RecordRules, ValueDescriptions) {
  struct D { const char* json_text; const char* found; };
  // Floating point numbers are written out in full with a fraction and no exponent: 1e20 becomes
  // 100000000000000000000.0, 5.0 keeps its .0 and -0.0 its sign. This keeps 5.0 distinct from the
  // integer 5 in a message. Texts take the Unicode-aware quoting, so a combining accent is escaped
  // and Zürich is not.
  const D table[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"42", "integer `42`"},
      {"-42", "integer `-42`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"("plain")", R"(string "plain")"},
      {R"("q\"b\\")", R"(string "q\"b\\")"},
      {R"("\u0000\t\r\n")", R"(string "\0\t\r\n")"},
      {R"("\u0001\u001f\u007f\u0085")", R"(string "\u{1}\u{1f}\u{7f}\u{85}")"},
      {R"("\u00a0\u200b\u2028")", R"(string "\u{a0}\u{200b}\u{2028}")"},
      {R"("e\u0301")", R"(string "e\u{301}")"},
      {R"("Zürich 東京 😀 it's")", R"(string "Zürich 東京 😀 it's")"},
  };
  for (const auto& d : table) {
    SCOPED_TRACE(d.json_text);
    EXPECT_EQ(describe_value(json::parse(d.json_text)), d.found);
  }
  // Built in code because the parser rejects a text that is not valid UTF-8. The byte FF is shown
  // as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(describe_value(json(std::string("a\xff"))), "string \"a\xEF\xBF\xBD\"");
  EXPECT_EQ(invalid_type(json(5), "a string").message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_value(json(-1), "u32").message, "invalid value: integer `-1`, expected u32");
  // A value built in code (signed integer storage) reads like a parsed one.
  EXPECT_EQ(outcome(deserialize_file(json::array({json(std::int64_t{5}), "b"}))),
            "invalid type: integer `5`, expected a string");
}
