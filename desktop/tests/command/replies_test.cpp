// Reply forms of the commands: values, texts, records, bytes, text errors and
// AppErrorReport; the bridge-complete bodies (settings, sync token, wake).
#include <fstream>

#include "apphandle/managed_state.hpp"
#include "command/app_error_report.hpp"
#include "command/project_sync_queue.hpp"
#include "harness.hpp"
#include "log/capture.hpp"
#include "settings/settings.hpp"
#include "stub_bodies.hpp"
#include "support/files.hpp"

namespace pellam::command::test {
namespace {

// Each test gets its own config folder and app state. A test edits slots in bodies, then run
// installs them and dispatches, so commands go through the real bridge code with stubbed work
// behind it.
class Replies : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    // The fixture keeps its own pointers to the cache and the wake signal, so tests can look at
    // them after a command has changed them.
    app->manage(cache);
    app->manage(wake);
    app->manage(std::make_shared<UploadProgressState>());
    auto [queue, rx] = make_project_sync_queue();
    // The receiving half moves into a member so that it outlives SetUp and stays there for the
    // whole test.
    receiver = std::move(rx);
    app->manage(std::make_shared<ProjectSyncQueue>(std::move(queue)));
    bodies = stub_bodies(log);
  }
  Call run(std::string name, json args) {
    // Installs a copy before every call, so slots changed since the last call take effect and
    // bodies stays usable for the next one.
    set_command_bodies(bodies);
    return call(app, std::move(name), std::move(args));
  }
  std::string settings_file() const { return (dir.path / "Norvik" / "Pellam" / "settings.json").string(); }

  // Declared first and therefore destroyed last, after the app and the states that were used with
  // it.
  TempDir dir;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<BodyLog> log = std::make_shared<BodyLog>();
  std::shared_ptr<SyncTokenCache> cache = std::make_shared<SyncTokenCache>();
  std::shared_ptr<SyncWakeSignal> wake = std::make_shared<SyncWakeSignal>();
  ProjectSyncReceiver receiver;
  CommandBodies bodies;
};

// Missing and rejected replies become texts in angle brackets, which are not valid JSON and so
// cannot match an expected reply by accident.
std::string ok_text(const Call& c) {
  if (!c.reply) return "<no reply>";
  if (!c.reply->ok) return "<rejected " + c.reply->text + ">";
  return c.reply->text;
}

TEST_F(Replies, ValueForms) {
  // Holds a quote, a backslash, a newline and a two-byte UTF-8 character. The reply must escape
  // the first three and pass the last through unchanged.
  bodies.create_offline_project = [](AppHandlePtr, json) -> BodyResult<std::string> { return "a\"b\\c\n\xC3\xA9"; };
  bodies.has_pending_sync_items = [](AppHandlePtr) -> BodyResult<bool> { return false; };
  bodies.design = [](AppHandlePtr, model::AuthProjectMsg) -> BodyResult<std::int32_t> { return -7; };
  bodies.list_scanner = [](AppHandlePtr, std::optional<std::string>) {
    model::Scanner a;
    a.product_type = "P";
    a.name = "N";
    a.scanner_type = "Desktop";
    a.connection = "USB";
    a.rssi = -42;
    // The second scanner differs in name alone, which is enough to check the order of the list
    // below.
    model::Scanner b = a;
    b.name = "M";
    return std::vector<model::Scanner>{a, b};
  };
  const json profile{{"id", 1}};
  // Expected replies are exact texts, so member order and spacing count too. The list_scanner row
  // takes its text from the serializer, so it proves only that the bridge passes that text on; the
  // checks after the loop look at its content.
  struct Row {
    std::string command;
    json args;
    std::string reply;
  } rows[] = {
      {"cancel_scan", {{"projectId", "p"}}, "null"},
      {"check_for_updates", json::object(), "null"},
      {"has_pending_sync_items", json::object(), "false"},
      {"scan", {{"msg", auth_msg_json()}}, "0"},
      {"design", {{"msg", auth_msg_json()}}, "-7"},
      {"create_offline_project", {{"project", json::object()}}, "\"a\\\"b\\\\c\\n\xC3\xA9\""},
      {"get_offline_company", {{"companyId", "c1"}}, R"({"companyId":"c1"})"},
      {"list_offline_projects", json::object(), R"([{"id":"b"},{"id":"a"}])"},
      {"get_tooth_implants_info", {{"fdiCode", 11}, {"project", project_json()}},
       R"({"number":11,"reconstructionType":"Crown"})"},
      {"list_scanner", json::object(), model::serialize_scanner_list(bodies.list_scanner(app, std::nullopt))},
      {"set_dynamic_scan_project", {{"msg", json::object()}}, R"({"success":true})"},
      {"get_file_content", {{"token", "t"}, {"folderPath", "f"}, {"file", {"i", "n"}}}, "[0,65,255]"},
      {"connect_scanner", {{"deviceId", "x"}}, "false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(ok_text(run(row.command, row.args)), row.reply);
  }
  // The scanner list keeps its order and writes absent members as null.
  EXPECT_NE(rows[9].reply.find(R"("name":"N")"), std::string::npos);
  // Index 9 is the list_scanner row; adding a row above it means changing the index here.
  EXPECT_LT(rows[9].reply.find(R"("name":"N")"), rows[9].reply.find(R"("name":"M")"));
  EXPECT_NE(rows[9].reply.find(R"("device_id":null)"), std::string::npos);
}

TEST_F(Replies, EmptyResults) {
  bodies.list_scanner = [](AppHandlePtr, std::optional<std::string>) { return std::vector<model::Scanner>{}; };
  bodies.get_file_content = [](AppHandlePtr, std::string, std::string, model::File) -> BodyResult<std::vector<std::uint8_t>> {
    return std::vector<std::uint8_t>{};
  };
  bodies.list_offline_projects = [](AppHandlePtr) -> BodyResult<JsonText> { return JsonText{"[]"}; };
  // A refused request is still a successful reply: success is false and error_code is written. The
  // successful response in ValueForms has no error_code member at all.
  bodies.set_dynamic_scan_project = [](AppHandlePtr, model::DynamicScanParams) {
    return model::DynamicScanResponse{false, "Service \"down\""};
  };
  EXPECT_EQ(ok_text(run("list_scanner", json::object())), "[]");
  // The whole call is kept, because the text "[]" alone would not show which writer produced it.
  auto bytes = run("get_file_content", {{"token", "t"}, {"folderPath", "f"}, {"file", {"i", "n"}}});
  EXPECT_EQ(ok_text(bytes), "[]");
  EXPECT_TRUE(bytes.reply->bytes);  // through the bytes writer, not a JSON value
  EXPECT_EQ(ok_text(run("list_offline_projects", json::object())), "[]");
  EXPECT_EQ(ok_text(run("set_dynamic_scan_project", {{"msg", json::object()}})),
            R"({"success":false,"error_code":"Service \"down\""})");
}

TEST_F(Replies, BodyFailuresAreTextErrors) {
  // The name in the message comes from the second element of the file argument, so {"i", "a.stl"}
  // is reported as a.stl.
  bodies.get_file_content = [](AppHandlePtr, std::string, std::string, model::File f) -> BodyResult<std::vector<std::uint8_t>> {
    return std::unexpected("There is not such a file: " + f.name);
  };
  bodies.open_project_folder = [](AppHandlePtr, model::Project, std::optional<std::string>) -> BodyResult<void> {
    return std::unexpected("Project folder does not exist yet");
  };
  bodies.get_offline_profile = [](AppHandlePtr) -> BodyResult<json> {
    // A path from the file system that is not UTF-8.
    return std::unexpected(std::string("Failed to fetch profile: /tmp/\xFF\xFE"));
  };
  bodies.scan = [](AppHandlePtr, model::AuthProjectMsg) -> BodyResult<std::int32_t> {
    return std::unexpected("Scan already in progress for this project");
  };
  EXPECT_EQ(error_of(run("get_file_content", {{"token", "t"}, {"folderPath", "f"}, {"file", {"i", "a.stl"}}})),
            json("There is not such a file: a.stl"));
  EXPECT_EQ(error_of(run("open_project_folder", {{"project", project_json()}})),
            json("Project folder does not exist yet"));
  EXPECT_EQ(error_of(run("scan", {{"msg", auth_msg_json()}})), json("Scan already in progress for this project"));
  // Each of the two invalid bytes is replaced by U+FFFD, written EF BF BD in UTF-8, so the error
  // can still be sent as JSON and the readable part survives.
  EXPECT_EQ(error_of(run("get_offline_profile", json::object())),
            json("Failed to fetch profile: /tmp/\xEF\xBF\xBD\xEF\xBF\xBD"));
}

// This command rejects with an object holding kind and message, where the commands in the test
// above reject with a bare string. With no causes given, the log line is the message alone.
TEST_F(Replies, ToothFailureIsAnAppErrorReportAndLogged) {
  log::Capture capture;
  bodies.get_tooth_implants_info = [](AppHandlePtr, std::uint32_t fdi, model::Project,
                                      std::optional<std::string>) -> BodyResult<JsonText> {
    return std::unexpected("No tooth found for FDI code " + std::to_string(fdi));
  };
  auto c = run("get_tooth_implants_info", {{"fdiCode", 11}, {"project", project_json()}});
  ASSERT_TRUE(c.reply);
  EXPECT_FALSE(c.reply->ok);
  EXPECT_EQ(c.reply->text, R"({"kind":"error","message":"No tooth found for FDI code 11"})");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].message, "No tooth found for FDI code 11");
}

TEST(AppErrorReportForm, LogsTheCausesAndShowsTheMessageAlone) {
  log::Capture capture;
  const std::string one[] = {"B"};
  EXPECT_EQ(make_app_error_report("A", one).to_json().dump(), R"({"kind":"error","message":"A"})");
  const std::string two[] = {"B", "C"};
  // The result is dropped on purpose: making the report is what writes the log line. One cause is
  // listed without a number, while two or more are numbered from 0.
  make_app_error_report("A", two);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "A\n\nCaused by:\n    B");
  EXPECT_EQ(lines[1].message, "A\n\nCaused by:\n    0: B\n    1: C");
}

TEST_F(Replies, SettingsDefaultsWithoutAFile) {
  log::Capture capture;
  auto c = run("get_settings", json::object());
  const auto d = settings::default_settings();
  const json expected_members = json::array(
      {d.scannerAppPath, d.ioscannerAppPath, d.dentalCadAppPath, d.partialCadAppPath, d.projectsPath});
  // Joined by hand because nlohmann::json sorts its keys, which would put dentalCadAppPath first;
  // the reply keeps the order written here. Each value is still dumped by the library to get its
  // quotes and escapes.
  const std::string expected = "{\"scannerAppPath\":" + expected_members[0].dump() + ",\"ioscannerAppPath\":" +
                               expected_members[1].dump() + ",\"dentalCadAppPath\":" + expected_members[2].dump() +
                               ",\"partialCadAppPath\":" + expected_members[3].dump() +
                               ",\"projectsPath\":" + expected_members[4].dump() + "}";
  EXPECT_EQ(ok_text(c), expected);
  EXPECT_TRUE(capture.contains("Can't get settings: can't read settings file at " + settings_file()));
  // Reading falls back to the defaults without writing them, and the missing file is mentioned
  // only in the log, not in the reply.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // A file there that cannot be read: the same, and why, after the five.
  std::filesystem::create_directories(settings_file());
  // Dropping the closing brace lets the sixth member be appended. A directory in place of the file
  // makes the read fail with EISDIR, which is 21 on Linux.
  EXPECT_EQ(ok_text(run("get_settings", json::object())),
            expected.substr(0, expected.size() - 1) + ",\"defaultsBecause\":\"can't read settings file at " +
                settings_file() + ": Is a directory (os error 21)\"}");
}

TEST_F(Replies, SettingsRoundTrip) {
  // The values cover a backslash, an empty path, quotes and a non-ASCII letter, each of which must
  // come back unchanged.
  const json s{{"scannerAppPath", "C:\\s.exe"}, {"ioscannerAppPath", "/io"},  {"dentalCadAppPath", ""},
               {"partialCadAppPath", "\"p\""},  {"projectsPath", "/home/é/P"}};
  EXPECT_EQ(ok_text(run("set_settings", {{"settings", s}})), "null");
  EXPECT_EQ(ok_text(run("get_settings", json::object())),
            R"({"scannerAppPath":"C:\\s.exe","ioscannerAppPath":"/io","dentalCadAppPath":"","partialCadAppPath":"\"p\"","projectsPath":"/home/é/P"})");
  const std::string text = test_support::read_file(settings_file());
  // The file is checked as raw text: it is indented by two spaces, and the single backslash of the
  // path is stored escaped as two.
  EXPECT_NE(text.find("\n  \"scannerAppPath\": \"C:\\\\s.exe\""), std::string::npos) << text;
}

// Saves and reads dispatched back to back, as the page sends them in one
// turn: the pool starts their tasks in an order of its own, yet every save
// is answered done, the file ends with the last one, and a read sent after a
// save answers that save or a newer one, never the file from before it.
TEST_F(Replies, SettingsCallsSentBackToBackKeepThePagesOrder) {
  // Installed once here because run waits for each reply, which would keep the calls from ever
  // overlapping.
  set_command_bodies(bodies);
  auto settings_json = [](int round, int i) {
    // The projects path carries the save's number: save 2 of round 3 writes "302". With four saves
    // a round, numbers never repeat and always grow.
    return json{{"scannerAppPath", "a"}, {"ioscannerAppPath", "b"}, {"dentalCadAppPath", "c"},
                {"partialCadAppPath", "d"}, {"projectsPath", std::to_string(round * 100 + i)}};
  };
  auto number = [](const RecordingReply::Reply& r) {
    const std::string p = json::parse(r.text).value("projectsPath", "");
    // Anything but plain digits, such as a default path, becomes -1 and fails the comparison
    // below, where std::stoi could have thrown.
    return !p.empty() && p.find_first_not_of("0123456789") == std::string::npos ? std::stoi(p) : -1;
  };
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    // For a save, number is the one it writes; for a read, it is that of the latest save sent
    // before it, the oldest answer allowed.
    struct Sent {
      bool save;
      int number;
      std::shared_ptr<RecordingReply> reply = std::make_shared<RecordingReply>();
    };
    // Save, read, save, save, read, save, read.
    std::vector<Sent> sent;
    int n = 0;
    for (bool save : {true, false, true, true, false, true, false}) {
      // Counting up before the entry is stored gives round 1 the saves 101, 102, 103 and 104, and
      // its three reads expect at least 101, 103 and 104.
      if (save) ++n;
      sent.push_back({save, round * 100 + n});
      json args = save ? json{{"settings", settings_json(round, n)}} : json::object();
      ASSERT_TRUE(dispatch_command(Invocation{save ? "set_settings" : "get_settings", args, sent.back().reply, app}));
    }
    // Waiting starts only after all seven calls are sent. Every call has its own reply object, so
    // the order in which they finish does not matter here.
    for (auto& s : sent) {
      auto r = s.reply->wait();
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->ok) << r->text;
      if (s.save) {
        EXPECT_EQ(r->text, "null");
      } else {
        // A read may run after later saves: the first read of round 1 may answer 104 as well as
        // 101, but not a number from before the round.
        EXPECT_GE(number(*r), s.number) << r->text;
      }
    }
    // With every call answered, the file must hold the fourth save, 104 in round 1.
    EXPECT_EQ(settings::load_settings().value_or(settings::Settings{}).projectsPath, std::to_string(round * 100 + n));
  }
}

TEST_F(Replies, SettingsSaveFailureIsAnAppErrorReport) {
  // The config folder is a plain file, so the settings folder cannot be made.
  const auto blocker = dir.path / "blocker";
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // command runs.
  std::ofstream(blocker) << "x";
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  log::Capture capture;
  const json s{{"scannerAppPath", "a"}, {"ioscannerAppPath", "b"}, {"dentalCadAppPath", "c"},
               {"partialCadAppPath", "d"}, {"projectsPath", "e"}};
  auto c = run("set_settings", {{"settings", s}});
  const std::string message =
      "can't create directory for settings file at " + (blocker / "Norvik" / "Pellam" / "settings.json").string();
  ASSERT_TRUE(c.reply);
  EXPECT_FALSE(c.reply->ok);
  EXPECT_EQ(json::parse(c.reply->text), (json{{"kind", "error"}, {"message", message}}));
  bool logged = false;
  // Only the start is compared, since the cause after the prefix is not fixed by this test; the
  // reply carries the message without it.
  for (auto& l : capture.lines())
    if (l.level == log::Level::Error && l.message.starts_with(message + "\n\nCaused by:\n    ")) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Replies, SyncTokenAndWake) {
  EXPECT_EQ(ok_text(run("set_sync_token", {{"token", "first"}})), "null");
  EXPECT_EQ(ok_text(run("set_sync_token", {{"token", "second"}})), "null");
  EXPECT_EQ(cache->get(), std::optional<std::string>("second"));
  EXPECT_EQ(ok_text(run("set_sync_token", {{"token", ""}})), "null");
  // An empty token is stored like any other and differs from having no token, which would be an
  // empty optional.
  EXPECT_EQ(cache->get(), std::optional<std::string>(""));
  // An argument error leaves the cache as it was.
  EXPECT_FALSE(run("set_sync_token", {{"token", 1}}).reply->ok);
  EXPECT_EQ(cache->get(), std::optional<std::string>(""));

  // A zero wait only polls. Finding nothing here shows that saving tokens did not signal the
  // worker, so the permit found later comes from trigger_sync.
  EXPECT_FALSE(wake->notify->wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(ok_text(run("trigger_sync", json{{"ignored", true}})), "null");
  EXPECT_EQ(ok_text(run("trigger_sync", json::object())), "null");
  // One stored permit for the worker's next wait, however many signals came.
  EXPECT_TRUE(wake->notify->wait_for(std::chrono::milliseconds(0)));
  // The wait before this one used up the permit, so the two signals must not have added up to two.
  EXPECT_FALSE(wake->notify->wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pellam::command::test
