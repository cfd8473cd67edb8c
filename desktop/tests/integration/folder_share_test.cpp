// The page's calls while the projects folder sits on a share whose day folder
// stops answering, as a lab's NAS does when its server sleeps: the real
// dispatcher and bodies, the share a FUSE file system of the tests' own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apphandle/managed_state.hpp"
#include "command/args.hpp"
#include "command/bodies.hpp"
#include "command/invocation.hpp"
#include "command/json_text.hpp"
#include "command/testing.hpp"
#include "project_fs/project_fs.hpp"
#include "implants/implants.hpp"
#include "integration/integration.hpp"
#include "offline/commands.hpp"
#include "offline/db.hpp"
#include "settings/settings.hpp"
#include "support/stalling_share.hpp"
#include "support/temp_dir.hpp"

namespace pellam::integration {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using command::testing::RecordingReply;
using json = nlohmann::json;

// Only a broken build waits this long; a loaded machine does not.
constexpr auto kPatience = 120s;
// These calls are held before the ones that must answer are sent. Were the held calls to use up a
// limited set of workers, the later calls would get no answer and the test would show it.
constexpr int kStalledToothCalls = 200;

constexpr std::string_view kConstructionInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConstructionInfo><Teeth>"
    "<Tooth><Number>21</Number><ReconstructionType>Crown</ReconstructionType><ToothColor>A2</ToothColor></Tooth>"
    "</Teeth></ConstructionInfo>";
// The document has no ImplantType element, so implantType is null here and not an empty string.
constexpr std::string_view kTooth21 =
    R"({"number":21,"reconstructionType":"Crown","implantType":null,)"
    R"("implantLibraryEntryDisplayInformation":null,"suggestedStrategy":null,"toothColor":"A2"})";

// Only the id and the case name vary. The shared creation time matters: it files both projects
// under one day folder, which SetUp checks.
json project_json(std::string id, std::string case_name) {
  return json{{"id", id},          {"state", 2},          {"patient_first_name", "Anna"},
              {"patient_last_name", "Berg"}, {"case_number", "7"}, {"case_name", case_name},
              {"case_type", 0},    {"creator_id", "lab"}, {"files", json::array()},
              {"notes", ""},       {"teeth", json::array()}, {"bridges", json::array()},
              {"created_at", "1715000000123"}, {"actions", json::array()}, {"pickup_date", ""},
              {"delivery_date", ""}, {"transfers", json::array()}, {"scanner_data_source", ""}};
}

// The project as the bridge reads it from the page's arguments.
model::Project project_of(const json& j) { return *command::read_project_arg("test", json{{"project", j}}); }

// One call with its expected outcome. The test thread dispatches it and the test body later checks
// its reply, so the list must not grow or shrink once that thread runs.
struct Sent {
  std::string name;
  json args;
  bool on_the_share;  // waits while the share stalls
  bool ok;
  json want;          // the reply's value, or the error the page receives
  // Each entry makes its own recorder. The shared pointer keeps the recorder at one address when
  // the vector moves its entries, and it is also handed to the dispatcher.
  std::shared_ptr<RecordingReply> reply = std::make_shared<RecordingReply>();
};

// Builds the share, one project folder behind it and the command bodies. The project paths are
// worked out before the share is created, because the folder that stalls must be named at
// construction.
class StalledShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (tmp_.path / "config").c_str(), 1);
    ::setenv("HOME", tmp_.path.c_str(), 1);
    // Both environment variables already point into the temporary folder here, so settings located
    // through them stay inside the test.
    settings_ = settings::default_settings();
    settings_.projectsPath = (tmp_.path / "share/mount").string();
    ASSERT_TRUE(settings::save_settings(settings_));

    // Both projects are filed under the same day; that folder stalls.
    const stdfs::path folder = project_fs::project_folder_path(settings_, project_of(with_file_), std::nullopt);
    const stdfs::path other = project_fs::project_folder_path(settings_, project_of(without_folder_), std::nullopt);
    // One stalling folder has to hold the calls of both projects. With different parents, the call
    // for the second project could answer at once and the test would prove nothing about it.
    ASSERT_EQ(folder.parent_path(), other.parent_path());
    // The day folder is expressed relative to the projects path and then given a leading slash. A
    // project at <projects>/a/b/c would make the share stall at /a/b.
    const stdfs::path day = stdfs::relative(folder.parent_path(), settings_.projectsPath);
    share_ = std::make_unique<test_support::StallingShare>(tmp_.path / "share", "/" + day.string());
    // A machine that cannot offer such a share skips the test, while a share that should work but
    // did not come up fails it.
    if (share_->skipped()) GTEST_SKIP() << share_->why_not();
    ASSERT_TRUE(share_->up()) << share_->why_not();
    // The folder is filled through the source side, so the set-up itself does not pass through the
    // stalling path. Only the first project gets a folder; the second must stay without one.
    const stdfs::path in_source = share_->source() / stdfs::relative(folder, settings_.projectsPath);
    stdfs::create_directories(in_source);
    std::ofstream(in_source / "case.constructionInfo") << kConstructionInfo;

    auto pool = offline::init_offline_db_at(tmp_.path / "store");
    ASSERT_TRUE(pool) << pool.error().to_string();
    // The store is opened outside the share, so a call that needs only the store has no reason to
    // wait for it.
    app_->manage(std::make_shared<offline::DbPool>(std::move(*pool)));
    command::CommandBodies bodies;
    implants::register_implants_commands(
        bodies, [](const settings::Settings& s, const model::Project& p, const std::optional<std::string>& c) {
          return project_fs::project_folder_path(s, p, c).string();
        });
    register_local_tool_commands(bodies);
    offline::register_offline_commands(bodies);
    // The bodies are installed for the dispatcher as a whole, not for this fixture object, so
    // TearDown has to replace them with an empty set.
    command::set_command_bodies(std::move(bodies));
  }

  // This also runs when SetUp skipped or failed part way, so the share may be null here; resetting
  // a null pointer does nothing.
  void TearDown() override {
    command::set_command_bodies(command::CommandBodies{});
    // The share goes before the members are destroyed, because its folders lie inside the
    // temporary folder that is removed with them.
    share_.reset();
  }

  test_support::TempDir tmp_{"pellam-share"};
  settings::Settings settings_;
  std::unique_ptr<test_support::StallingShare> share_;
  std::shared_ptr<command::testing::RecordingApp> app_ = std::make_shared<command::testing::RecordingApp>();
  const json with_file_ = project_json("p1", "Crown 12");
  const json without_folder_ = project_json("p2", "Bridge 3");
};

TEST_F(StalledShare, CallsBesideTheShareAnswerWhileItStallsAndTheStalledOnesAnswerAsBeforeOnceItWakes) {
  std::vector<Sent> sent;
  for (int i = 0; i < kStalledToothCalls; ++i)
    sent.push_back({"get_tooth_implants_info", {{"fdiCode", 21}, {"project", with_file_}}, true, true,
                    json::parse(kTooth21)});
  // The tooth is missing from the file, so this error can be known only after the file has been
  // read. It must therefore wait on the share like the successful calls.
  sent.push_back({"get_tooth_implants_info",
                  {{"fdiCode", 11}, {"project", with_file_}, {"userCompanyId", nullptr}},
                  true, false, {{"kind", "error"}, {"message", "No tooth found for FDI code 11"}}});
  // Even finding that the folder does not exist needs a look below the day folder, so this call is
  // held as well. Its error is a plain string, not an object with a kind.
  sent.push_back({"open_project_folder", {{"project", without_folder_}}, true, false,
                  "Project folder does not exist yet"});
  // Splits the list: entries 0 to 201 wait on the share (200 + 1 + 1), and the four added from
  // here on must answer while it stalls.
  const std::size_t stalled = sent.size();
  // Behind them: calls that never look at the share.
  sent.push_back({"get_tooth_implants_info", {{"fdiCode", -1}, {"project", with_file_}}, false, false,
                  "invalid args `fdiCode` for command `get_tooth_implants_info`: invalid value: integer `-1`, "
                  "expected u32"});
  // The expected settings go through text and back, so both sides are compared as parsed JSON and
  // neither spacing nor member order matters.
  sent.push_back({"get_settings", json::object(), false, true, json::parse(command::dump_compact(settings::to_json(settings_)))});
  sent.push_back({"connect_scanner", {{"deviceId", "ab"}}, false, true, true});
  sent.push_back({"has_pending_sync_items", json::object(), false, true, false});

  // The window's main thread, played by a thread of the test: should it hang
  // in a call, the test still wakes the share and ends.
  std::atomic<std::size_t> dispatched{0};
  std::atomic<bool> inline_answered_at_once{true};
  std::thread main_thread([&] {
    for (auto& s : sent) {
      EXPECT_TRUE(command::dispatch_command({s.name, s.args, s.reply, app_})) << s.name;
      // Looked at directly after the dispatch returns: an inline command has to have replied by
      // then, without any later wait.
      if (command::is_inline_command(s.name) && !s.reply->peek()) inline_answered_at_once = false;
      // Counted after the dispatch has returned, so a call that hangs leaves the total short and
      // the wait below runs into its deadline.
      ++dispatched;
    }
  });
  // Whatever fails below, the share wakes before the thread is joined.
  struct Ending {
    test_support::StallingShare& share;
    std::thread& thread;
    // The order matters: a dispatch stuck on the share returns only after the wake, so joining
    // first could block for good. A failed ASSERT leaves the test body early and still passes
    // through here, before the thread and the list are destroyed.
    ~Ending() {
      share.wake();
      thread.join();
    }
  } ending{*share_, main_thread};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (dispatched < sent.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The replies are checked only once each call has been dispatched; otherwise a missing reply
  // could simply belong to a call not sent yet.
  ASSERT_EQ(dispatched.load(), sent.size()) << "the main thread waits on the share";
  EXPECT_TRUE(inline_answered_at_once.load());

  for (std::size_t i = stalled; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].name + " " + sent[i].args.dump());
    auto r = sent[i].reply->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    ASSERT_TRUE(r) << "no answer while the share stalls";
    EXPECT_EQ(r->ok, sent[i].ok);
    EXPECT_EQ(json::parse(r->text), sent[i].want);
  }
  // The calls on the share are still held there, so they really waited on it.
  for (std::size_t i = 0; i < stalled; ++i) EXPECT_FALSE(sent[i].reply->peek()) << sent[i].name << " " << i;

  ASSERT_TRUE(share_->wake());
  for (std::size_t i = 0; i < stalled; ++i) {
    SCOPED_TRACE(sent[i].name + " " + std::to_string(i));
    auto r = sent[i].reply->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, sent[i].ok);
    EXPECT_EQ(json::parse(r->text), sent[i].want);
    // Being held and then released must not answer a call twice.
    EXPECT_EQ(sent[i].reply->count(), 1u);
  }
  // The refused open must not have created the folder either. The check looks at the source side,
  // where anything made through the share would show.
  EXPECT_FALSE(stdfs::exists(share_->source() / stdfs::relative(
                                 project_fs::project_folder_path(settings_, project_of(without_folder_), std::nullopt),
                                 settings_.projectsPath)));
}

}  // namespace
}  // namespace pellam::integration
