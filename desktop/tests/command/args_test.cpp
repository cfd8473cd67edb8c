// Argument reading: every kind with its failure texts, through the
// dispatcher, and what reaches the bodies.
#include <fmt/format.h>

#include "apphandle/managed_state.hpp"
#include "command/args.hpp"
#include "command/project_sync_queue.hpp"
#include "harness.hpp"
#include "stub_bodies.hpp"

namespace pellam::command::test {
namespace {

// One call and its expected outcome. Exactly one of the two optionals is set, which err() and ok()
// see to; the test picks its branch by `error` and dereferences `body_args` without a check in the
// other.
struct Case {
  std::string label;
  std::string command;
  InvokeBody body;
  // Either the full argument error, or the arguments the body received.
  std::optional<std::string> error;
  // What the stub body logged, as a JSON array in the order it received the values. Records appear
  // in short form, for instance a project as its id "p1".
  std::optional<json> body_args;
};

// For a call that must be refused before its body runs; `error` is the complete text, not a
// fragment.
Case err(std::string label, std::string command, InvokeBody body, std::string error) {
  return {std::move(label), std::move(command), std::move(body), std::move(error), std::nullopt};
}
// For a call whose body must run. An optional argument that was absent or null is expected as null
// in `body_args`, so its place in the array is kept.
Case ok(std::string label, std::string command, InvokeBody body, json body_args) {
  return {std::move(label), std::move(command), std::move(body), std::nullopt, std::move(body_args)};
}

// Key and command each appear twice, in the order key, command, command, key, so the parameters
// are not in the order of the text. For cancel_scan and projectId it ends in "command cancel_scan
// missing required key projectId".
std::string missing(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
}
// The refusal for a body of raw bytes, which has no keys to look up. It applies to optional
// arguments too: list_scanner accepts an absent scannerType but not a bytes body.
std::string bytes_err(std::string_view cmd, std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes "
      "payload",
      key, cmd, cmd, key);
}
// For an argument that is present but wrong; `cause` is appended unchanged. Only the first fault
// met is named. In the scan case with token 1 and deviceType 2 that is the 2, because the members
// are visited in key order and "deviceType" sorts before "token".
std::string bad(std::string_view cmd, std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, cause);
}

// Arrays nested `depth` levels, parsed (the parser does not recurse).
json nested(std::size_t depth) { return json::parse(std::string(depth, '[') + std::string(depth, ']')); }

// Takes `base` by value, so the caller's object stays as it was and one project can serve many
// cases. A key that already exists is replaced.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

// Besides the types, the table pins the order in which a command reads its arguments, as the first
// failure ends the reading: an empty object for update_offline_project_state names projectId and
// says nothing of state. Integer limits are tested on both sides, so 4294967295 passes as u32 and
// 4294967296 does not. A float is refused even when it is whole, as 3.0 is for i32.
std::vector<Case> cases() {
  // A valid project shared by the cases, so that one that targets another argument cannot fail on
  // this one. Its id is the "p1" in the expected arguments.
  const json p = project_json();
  // The three values do not matter, only that the body is bytes and not JSON. Commands without
  // page arguments must accept even this.
  const RawBody raw{1, 2, 3};
  // Nesting is counted from the argument's own value, not from the object that holds the
  // arguments. nested(128) given as `project` is 128 levels and passes. The same value under
  // "teeth" within a project makes 129, the project object being the first, and is refused.
  return {
      // text
      err("text missing", "connect_scanner", json::object(), missing("connect_scanner", "deviceId")),
      err("text number", "connect_scanner", json{{"deviceId", 5}},
          bad("connect_scanner", "deviceId", "invalid type: integer `5`, expected a string")),
      err("text null", "cancel_scan", json{{"projectId", nullptr}},
          bad("cancel_scan", "projectId", "invalid type: null, expected a string")),
      err("text bool", "cancel_scan", json{{"projectId", true}},
          bad("cancel_scan", "projectId", "invalid type: boolean `true`, expected a string")),
      err("text object", "connect_dynamic_scan", json{{"address", json::object()}},
          bad("connect_dynamic_scan", "address", "invalid type: map, expected a string")),
      err("text bytes", "connect_dynamic_scan", raw, bytes_err("connect_dynamic_scan", "address")),
      err("key is case-sensitive", "cancel_scan", json{{"ProjectId", "p"}}, missing("cancel_scan", "projectId")),
      err("arguments not an object", "get_offline_company", json::array({"c1"}),
          missing("get_offline_company", "companyId")),
      err("arguments null", "get_offline_company", json(nullptr), missing("get_offline_company", "companyId")),
      ok("empty text", "cancel_scan", json{{"projectId", ""}}, json{""}),
      ok("extra members ignored", "cancel_scan", json{{"projectId", "p"}, {"extra", {1, 2}}}, json{"p"}),
      // optional text
      ok("optional text absent", "list_scanner", json::object(), json{nullptr}),
      ok("optional text null", "list_scanner", json{{"scannerType", nullptr}}, json{nullptr}),
      ok("optional text given", "list_scanner", json{{"scannerType", "USB"}}, json{"USB"}),
      err("optional text number", "list_scanner", json{{"scannerType", 1}},
          bad("list_scanner", "scannerType", "invalid type: integer `1`, expected a string")),
      err("optional text bytes", "list_scanner", raw, bytes_err("list_scanner", "scannerType")),
      ok("optional company null as absent", "open_project_folder", json{{"project", p}, {"userCompanyId", nullptr}},
         json{"p1", nullptr}),
      ok("optional company given", "open_project_folder", json{{"project", p}, {"userCompanyId", "c9"}},
         json{"p1", "c9"}),
      // signed 32-bit
      ok("i32 min", "update_offline_project_state", json{{"projectId", "x"}, {"state", -2147483648LL}},
         json{"x", -2147483648LL}),
      err("i32 text", "update_offline_project_state", json{{"projectId", "x"}, {"state", "3"}},
          bad("update_offline_project_state", "state", R"(invalid type: string "3", expected i32)")),
      err("i32 too large", "update_offline_project_state", json{{"projectId", "x"}, {"state", 3000000000LL}},
          bad("update_offline_project_state", "state", "invalid value: integer `3000000000`, expected i32")),
      err("i32 too small", "update_offline_project_state", json{{"projectId", "x"}, {"state", -2147483649LL}},
          bad("update_offline_project_state", "state", "invalid value: integer `-2147483649`, expected i32")),
      err("i32 float", "update_offline_project_state", json{{"projectId", "x"}, {"state", 3.0}},
          bad("update_offline_project_state", "state", "invalid type: floating point `3.0`, expected i32")),
      err("first missing argument named", "update_offline_project_state", json::object(),
          missing("update_offline_project_state", "projectId")),
      // unsigned 32-bit
      ok("u32 max", "get_tooth_implants_info", json{{"fdiCode", 4294967295LL}, {"project", p}},
         json{4294967295LL, "p1", nullptr}),
      err("u32 negative", "get_tooth_implants_info", json{{"fdiCode", -1}, {"project", p}},
          bad("get_tooth_implants_info", "fdiCode", "invalid value: integer `-1`, expected u32")),
      err("u32 too large", "get_tooth_implants_info", json{{"fdiCode", 4294967296LL}, {"project", p}},
          bad("get_tooth_implants_info", "fdiCode", "invalid value: integer `4294967296`, expected u32")),
      err("u32 float", "get_tooth_implants_info", json{{"fdiCode", 11.5}, {"project", p}},
          bad("get_tooth_implants_info", "fdiCode", "invalid type: floating point `11.5`, expected u32")),
      err("fdiCode before project", "get_tooth_implants_info", json::object(),
          missing("get_tooth_implants_info", "fdiCode")),
      err("then project", "get_tooth_implants_info", json{{"fdiCode", 11}},
          missing("get_tooth_implants_info", "project")),
      // list of texts
      ok("empty list", "delete_project_files", json{{"token", "t"}, {"filenames", json::array()}, {"project", p}},
         json{"t", json::array(), "p1"}),
      err("list with a number", "delete_project_files", json{{"token", "t"}, {"filenames", {"a", 1}}, {"project", p}},
          bad("delete_project_files", "filenames", "invalid type: integer `1`, expected a string")),
      err("list as object", "manual_upload_files", json{{"token", "t"}, {"filepaths", json::object()}, {"project", p}},
          bad("manual_upload_files", "filepaths", "invalid type: map, expected a sequence")),
      err("list null", "manual_upload_files", json{{"token", "t"}, {"filepaths", nullptr}, {"project", p}},
          bad("manual_upload_files", "filepaths", "invalid type: null, expected a sequence")),
      ok("upload gets the managed state", "manual_upload_files",
         json{{"token", "t"}, {"filepaths", {"/a", "/b"}}, {"project", p}}, json{"t", {"/a", "/b"}, "p1", true}),
      err("token read first", "manual_upload_files", json{{"filepaths", 1}}, missing("manual_upload_files", "token")),
      // any JSON value
      ok("any null", "save_offline_profile", json{{"profile", nullptr}}, json{nullptr}),
      ok("any array", "create_offline_company", json{{"company", {1, "a"}}}, json{{1, "a"}}),
      err("any missing", "save_offline_profile", json::object(), missing("save_offline_profile", "profile")),
      err("any bytes", "create_offline_project", raw, bytes_err("create_offline_project", "project")),
      // nesting: 128 levels pass, one more is refused before the body
      ok("128 levels", "create_offline_project", json{{"project", nested(128)}}, json{nested(128)}),
      err("129 levels", "update_offline_project", json{{"project", nested(129)}},
          bad("update_offline_project", "project", "recursion limit exceeded")),
      err("129 levels inside a record", "open_project_folder",
          json{{"project", with(p, "teeth", nested(128))}},
          bad("open_project_folder", "project", "recursion limit exceeded")),
      // records
      err("msg null", "scan", json{{"msg", nullptr}},
          bad("scan", "msg", "invalid type: null, expected struct AuthProjectMsg")),
      err("msg empty object", "design", json{{"msg", json::object()}}, bad("design", "msg", "missing field `project`")),
      err("msg key case", "scan", json{{"Msg", auth_msg_json()}}, missing("scan", "msg")),
      err("msg bad members in key order", "scan",
          json{{"msg", {{"project", p}, {"token", 1}, {"deviceType", 2}}}},
          bad("scan", "msg", "invalid type: integer `2`, expected a string")),
      err("msg bytes", "sync_project", raw, bytes_err("sync_project", "msg")),
      ok("msg with extra", "scan", json{{"msg", auth_msg_json("z")}, {"extra", 1}}, json{"z", "tok"}),
      err("file number", "get_file_content", json{{"token", "t"}, {"folderPath", "f"}, {"file", 7}},
          bad("get_file_content", "file", "invalid type: integer `7`, expected struct File")),
      err("file bool", "get_file_content", json{{"token", "t"}, {"folderPath", "f"}, {"file", true}},
          bad("get_file_content", "file", "invalid type: boolean `true`, expected struct File")),
      ok("file array form", "get_file_content", json{{"token", "t"}, {"folderPath", "f"}, {"file", {"i", "n"}}},
         json{"t", "f", "i", "n"}),
      err("file short array", "get_file_content", json{{"token", "t"}, {"folderPath", "f"}, {"file", {"i"}}},
          bad("get_file_content", "file", "invalid length 1, expected struct File with 2 elements")),
      err("folderPath before file", "get_file_content", json{{"token", "t"}, {"file", 7}},
          missing("get_file_content", "folderPath")),
      err("project number", "delete_project_files", json{{"token", "t"}, {"filenames", {"a"}}, {"project", 5}},
          bad("delete_project_files", "project", "invalid type: integer `5`, expected struct Project")),
      err("project nested fault", "open_project_folder", json{{"project", with(p, "files", {json::object()})}},
          bad("open_project_folder", "project", "missing field `id`")),
      err("dynamic scan bytes", "set_dynamic_scan_project", raw,
          bytes_err("set_dynamic_scan_project", "msg")),
      err("dynamic scan empty array", "set_dynamic_scan_project", json{{"msg", json::array()}},
          bad("set_dynamic_scan_project", "msg", "invalid length 0, expected struct DynamicScanParams with 2 elements")),
      ok("dynamic scan nulls", "set_dynamic_scan_project", json{{"msg", {nullptr, nullptr}}}, json{false, false}),
      ok("dynamic scan request", "set_dynamic_scan_project", json{{"msg", {{"request", {{"action", 2}}}}}},
         json{true, false}),
      // commands without page arguments ignore whatever comes
      ok("no arguments, bytes ignored", "disconnect_dynamic_scan", raw, json::array()),
      ok("no arguments, junk ignored", "has_pending_sync_items", json{{"x", 1}}, json::array()),
  };
}

using Args = StubBridge;

// Sends each case through the dispatcher and checks two things: the reply, and whether the stub
// body added an entry to the log. The second matters for refusals, since an error reply alone
// would not show that the body was never entered.
TEST_F(Args, EveryKindWithItsTexts) {
  for (const auto& tc : cases()) {
    SCOPED_TRACE(tc.label);
    // All cases share one fixture and its log keeps growing, so a case is judged by the change in
    // size and not by the size itself.
    const std::size_t before = log->all().size();
    auto c = call(app, tc.command, tc.body);
    // A refused argument still counts as dispatched and still yields a reply, so both assertions
    // hold for error cases too. They are fatal because the reply is dereferenced below.
    ASSERT_TRUE(c.dispatched);
    ASSERT_TRUE(c.reply);
    // Read once the call has returned, so the body must have made its entry by then.
    auto entries = log->all();
    if (tc.error) {
      EXPECT_FALSE(c.reply->ok);
      // The error travels as a JSON string, so the expected text is wrapped in json() to compare
      // like with like.
      EXPECT_EQ(error_of(c), json(*tc.error));
      EXPECT_EQ(entries.size(), before) << "the body ran";
    } else {
      EXPECT_TRUE(c.reply->ok) << c.reply->text;
      // Fatal because back() below must not be called on an empty list.
      ASSERT_EQ(entries.size(), before + 1) << "the body did not run";
      // A null would mean that the body ran and its arguments are not compared. json{nullptr} is
      // not such a null but the one-element array [null], so absent optional arguments are
      // compared in full.
      if (!tc.body_args->is_null()) {
        EXPECT_EQ(entries.back().args, *tc.body_args);
      }
    }
  }
}

// The call that once crashed the sync worker: one member ~45,000 levels deep.
TEST_F(Args, DeeplyNestedArgumentIsRefusedWithoutRunningTheBody) {
  // The text is built by hand: 45000 opening brackets followed by as many closing ones, far beyond
  // the 128 levels allowed. Parsing it has to succeed, so that the refusal comes from reading the
  // argument and not from the JSON text.
  std::string text = "{\"project\":{\"id\":\"p\",\"notes\":" + std::string(45000, '[') + std::string(45000, ']') + "}}";
  auto c = call(app, "create_offline_project", json::parse(text));
  ASSERT_TRUE(c.dispatched);
  EXPECT_EQ(error_of(c), bad("create_offline_project", "project", "recursion limit exceeded"));
  // The fixture is new for this test and makes a single call, so the whole log must be empty, with
  // no earlier size to subtract.
  EXPECT_TRUE(log->all().empty());
}

// The reply tells whether deviceId has an even length, counted in UTF-8 bytes and not in
// characters. An odd length is an ordinary "false", not an error.
TEST_F(Args, ConnectScannerByteLengthParity) {
  // The non-ASCII rows tell bytes from characters: \xC3\xA9 is one character in two bytes and
  // gives true, \xE2\x82\xAC is one character in three bytes and gives false. The empty text has
  // length 0, which is even.
  const std::pair<std::string, bool> cases[] = {{"", true}, {"a", false}, {"ab", true}, {"\xC3\xA9", true},
                                                {"abc", false}, {"\xE2\x82\xAC", false}};
  for (const auto& [id, even] : cases) {
    SCOPED_TRACE(id);
    auto c = call(app, "connect_scanner", json{{"deviceId", id}});
    ASSERT_TRUE(c.reply);
    EXPECT_TRUE(c.reply->ok);
    // The reply text is serialized JSON, so a boolean arrives as the bare word.
    EXPECT_EQ(c.reply->text, even ? "true" : "false");
  }
}

// Three ways for a record argument to fail, each with its own text: the key is absent, the record
// lacks a field, and the value is no record at all.
TEST_F(Args, SettingsRecordArgument) {
  auto c = call(app, "set_settings", json::object());
  EXPECT_EQ(error_of(c), json("invalid args `settings` for command `set_settings`: command set_settings missing "
                              "required key settings"));
  // The record holds scannerAppPath but not ioscannerAppPath. The two names differ only by a
  // prefix, and the error has to give the missing one exactly.
  auto d = call(app, "set_settings", json{{"settings", {{"scannerAppPath", "a"}}}});
  EXPECT_EQ(error_of(d), json("invalid args `settings` for command `set_settings`: missing field `ioscannerAppPath`"));
  auto e = call(app, "set_settings", json{{"settings", "x"}});
  EXPECT_EQ(error_of(e),
            json(R"(invalid args `settings` for command `set_settings`: invalid type: string "x", expected struct Settings)"));
}

// Calls the readers without the dispatcher, to look at the C++ records they return and not at a
// reply. A result is either the record or an error text, so it is tested before it is used.
TEST(ArgReaderDirect, RecordReadersGiveTheRecord) {
  // One body carries both arguments. The calls below pass a command name but no key, so each
  // reader has to pick out its own member and leave the other alone.
  const InvokeBody body = json{{"msg", auth_msg_json("p7")}, {"file", {{"id", "i"}, {"name", "n"}}}};
  auto msg = read_auth_project_msg_arg("sync_project", body);
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->project.id, "p7");
  // An optional member ends up with no value here, which is distinct from being false.
  EXPECT_FALSE(msg->isOnline.has_value());
  auto file = read_file_arg("get_file_content", body);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "n");
  // Text escapes of the value met are the reader kit's.
  const InvokeBody escaped = json{{"k", "a\"b\n"}};
  // Asks for an integer where the value is text, because the refusal then quotes the value that
  // was met. The body is a named variable, so it outlives the reader.
  ArgReader r("c", escaped);
  // Quote and newline must come back escaped, keeping the message on one line. The value a"b plus
  // a newline is shown as "a\"b\n", and the literal here doubles the backslashes once more for
  // C++.
  EXPECT_EQ(r.i32("k").error(), "invalid args `k` for command `c`: invalid type: string \"a\\\"b\\n\", expected i32");
}

}  // namespace
}  // namespace pellam::command::test
