// Name matching, registration, the inline/task thread split and concurrency,
// all through dispatch_command with the recording implementation.
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "apphandle/managed_state.hpp"
#include "command/project_sync_queue.hpp"
#include "harness.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/pool.hpp"
#include "stub_bodies.hpp"

namespace pellam::command::test {
namespace {

// Valid arguments for each of the 33 commands.
json valid_args(std::string_view name) {
  if (name == "cancel_scan") return {{"projectId", "p1"}};
  if (name == "set_settings")
    return {{"settings", {{"scannerAppPath", "a"}, {"ioscannerAppPath", "b"}, {"dentalCadAppPath", "c"},
                          {"partialCadAppPath", "d"}, {"projectsPath", "e"}}}};
  if (name == "set_sync_token") return {{"token", "t"}};
  if (name == "connect_scanner") return {{"deviceId", "ab"}};
  if (name == "open_project_folder") return {{"project", project_json()}};
  if (name == "get_tooth_implants_info") return {{"fdiCode", 11}, {"project", project_json()}};
  if (name == "scan" || name == "design" || name == "sync_project") return {{"msg", auth_msg_json()}};
  if (name == "manual_upload_files")
    return {{"token", "t"}, {"filepaths", {"/a"}}, {"project", project_json()}};
  if (name == "get_file_content") return {{"token", "t"}, {"folderPath", "f"}, {"file", {"id1", "a.stl"}}};
  if (name == "delete_project_files") return {{"token", "t"}, {"filenames", {"a"}}, {"project", project_json()}};
  if (name == "connect_dynamic_scan") return {{"address", "127.0.0.1:1"}};
  if (name == "set_dynamic_scan_project") return {{"msg", json::object()}};
  if (name == "save_offline_profile") return {{"profile", {{"surname", "x"}}}};
  if (name == "create_offline_company") return {{"company", json::object()}};
  if (name == "get_offline_company" || name == "clear_offline_company_data") return {{"companyId", "c1"}};
  if (name == "create_offline_project" || name == "update_offline_project") return {{"project", json::object()}};
  if (name == "update_offline_project_state") return {{"projectId", "p1"}, {"state", 3}};
  if (name == "get_offline_project" || name == "delete_offline_project") return {{"projectId", "p1"}};
  return json::object();
}

using Dispatch = StubBridge;

TEST_F(Dispatch, EveryCommandIsRecognisedAndRepliesOnceOnItsThread) {
  ASSERT_EQ(command_names().size(), 33u);
  // The commands that touch the settings file or read the projects folder
  // are answered off the main thread, as the task commands are.
  const std::set<std::string_view> inline_names{"cancel_scan", "trigger_sync", "set_sync_token", "connect_scanner"};
  std::set<std::string_view> seen;
  for (std::string_view name : command_names()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(seen.insert(name).second);
    EXPECT_EQ(is_inline_command(name), inline_names.contains(name));
    auto reply = std::make_shared<RecordingReply>();
    ASSERT_TRUE(dispatch_command(Invocation{std::string(name), valid_args(name), reply, app}));
    if (inline_names.contains(name)) {
      // Answered before dispatch returned, on this thread.
      auto r = reply->peek();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->thread, std::this_thread::get_id());
      EXPECT_TRUE(r->ok) << r->text;
    } else {
      auto r = reply->wait();
      ASSERT_TRUE(r);
      EXPECT_NE(r->thread, std::this_thread::get_id());
      EXPECT_TRUE(r->ok) << r->text;
    }
    // Exactly one reply, also after the task had time to send a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(reply->count(), 1u);
  }
  EXPECT_EQ(seen.size(), 33u);
  // The bodies of task commands ran on worker threads, the inline ones here.
  for (auto& e : log->all()) {
    SCOPED_TRACE(e.body);
    EXPECT_EQ(e.thread == std::this_thread::get_id(), inline_names.contains(e.body));
  }
}

TEST_F(Dispatch, OtherNamesAreNotRecognised) {
  const std::string cases[] = {"Scan", "scan ", "", " scan", "SCAN", "sca", "scann", "get_settings\n",
                               std::string("scan\0", 5), "plugin:event|listen", "get-settings"};
  for (const auto& name : cases) {
    SCOPED_TRACE(json(name).dump());
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(dispatch_command(Invocation{name, json::object(), reply, app}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(reply->count(), 0u);
  }
  EXPECT_TRUE(log->all().empty());
  EXPECT_EQ(command_not_found_text("scan "), "Command scan  not found");
  EXPECT_EQ(command_not_found_text(""), "Command  not found");
  EXPECT_EQ(command_not_found_error("Scan"), json("Command Scan not found"));
}

TEST_F(Dispatch, EmptySlotLeavesItsCommandUnregistered) {
  CommandBodies bodies = stub_bodies(log);
  bodies.scan = nullptr;
  bodies.cancel_scan = nullptr;
  bodies.has_pending_sync_items = nullptr;
  set_command_bodies(std::move(bodies));
  for (std::string name : {"scan", "cancel_scan", "has_pending_sync_items"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(app, name, valid_args(name)).dispatched);
  }
  // Commands completed by the bridge itself need no slot.
  set_command_bodies(CommandBodies{});
  for (std::string name : {"get_settings", "set_settings", "trigger_sync", "set_sync_token", "connect_scanner",
                           "sync_project"}) {
    SCOPED_TRACE(name);
    auto c = call(app, name, valid_args(name));
    EXPECT_TRUE(c.dispatched);
    ASSERT_TRUE(c.reply);
    EXPECT_TRUE(c.reply->ok) << c.reply->text;
  }
  for (std::string_view name : command_names()) {
    static const std::set<std::string_view> always{"get_settings",   "set_settings",    "trigger_sync",
                                                   "set_sync_token", "connect_scanner", "sync_project"};
    if (!always.contains(name)) {
      EXPECT_FALSE(call(app, std::string(name), valid_args(name)).dispatched) << name;
    }
  }
}

TEST_F(Dispatch, TaskArgumentsAreReadInTheTaskNotBeforeReturning) {
  // A task command with a missing argument is still dispatched; its argument
  // error is the task's reply, from a worker thread.
  auto reply = std::make_shared<RecordingReply>();
  ASSERT_TRUE(dispatch_command(Invocation{"get_offline_project", json::object(), reply, app}));
  auto r = reply->wait();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->thread, std::this_thread::get_id());
  EXPECT_EQ(json::parse(r->text),
            "invalid args `projectId` for command `get_offline_project`: command get_offline_project missing "
            "required key projectId");
}

TEST_F(Dispatch, TaskCommandsRunConcurrentlyAndReplyInFinishOrder) {
  constexpr int kCalls = 8;
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < kCalls; ++i) replies.push_back(std::make_shared<RecordingReply>());
  std::barrier all_running(kCalls);
  std::atomic<bool> others_replied_first{false};
  CommandBodies bodies = stub_bodies(log);
  // Every body waits until all eight run at once, which only ends if the
  // invocations really run side by side. The first call then holds back
  // until every later one has replied.
  bodies.get_offline_project = [&](AppHandlePtr, std::string id) -> BodyResult<JsonText> {
    all_running.arrive_and_wait();
    if (id == "0") {
      bool all = true;
      for (int i = 1; i < kCalls; ++i) all = all && replies[i]->wait(std::chrono::seconds(20)).has_value();
      others_replied_first = all;
    }
    return JsonText{json(id).dump()};
  };
  set_command_bodies(std::move(bodies));

  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(dispatch_command(
        Invocation{"get_offline_project", json{{"projectId", std::to_string(i)}}, replies[i], app}));
  std::set<std::thread::id> threads;
  for (int i = kCalls - 1; i >= 0; --i) {
    auto r = replies[i]->wait(std::chrono::seconds(30));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->text, json(std::to_string(i)).dump());
    threads.insert(r->thread);
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kCalls));
  EXPECT_TRUE(others_replied_first);
}

TEST_F(Dispatch, BodyThatThrowsIsAnsweredOnce) {
  CommandBodies bodies = stub_bodies(log);
  bodies.get_offline_project = [](AppHandlePtr, std::string) -> BodyResult<JsonText> {
    throw std::runtime_error("disk on fire");
  };
  bodies.cancel_scan = [](AppHandlePtr, std::string) { throw 42; };
  set_command_bodies(std::move(bodies));
  auto c = call(app, "get_offline_project", json{{"projectId", "x"}});
  ASSERT_TRUE(c.reply);
  EXPECT_FALSE(c.reply->ok);
  EXPECT_EQ(error_of(c), "disk on fire");
  auto d = call(app, "cancel_scan", json{{"projectId", "x"}});
  ASSERT_TRUE(d.reply);
  EXPECT_EQ(error_of(d), "background task failed");
}

// A call waits for a CPU place with every place held, and its page load ends
// (or lasts) while it waits. The load is checked once the call has its place:
// a call of an ended load never starts its body and is not answered, as a
// call dropped before it waited. The calls run on a pool of page_calls()'
// making with places of the test's own: its threads are joined before the
// places go.
TEST_F(Dispatch, ACallWhoseLoadEndsWhileItWaitsForAPlaceNeverStartsItsBody) {
  auto eventually = [](auto pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  };
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the load ended while the call waited" : "the load lasts");
    runtime::CpuPlaces places(1, std::chrono::hours(1));
    runtime::TaskPool calls("calls", runtime::detail::page_call_options(&places));
    command::detail::use_call_pool(&calls, &places);
    struct Restore {
      runtime::TaskPool& calls;
      ~Restore() {
        command::detail::use_call_pool(nullptr, nullptr);
        calls.shutdown();
      }
    } restore{calls};
    std::atomic<bool> ran{false};
    CommandBodies bodies = stub_bodies(log);
    bodies.get_offline_project = [&](AppHandlePtr, std::string id) -> BodyResult<JsonText> {
      ran = true;
      return JsonText{json(id).dump()};
    };
    set_command_bodies(std::move(bodies));
    auto load = std::make_shared<PageLoad>(7);
    auto reply = std::make_shared<RecordingReply>();
    {
      runtime::OnCpu every_place(places);
      ASSERT_TRUE(dispatch_command(Invocation{"get_offline_project", json{{"projectId", "p"}}, reply, app, load}));
      ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
      if (ends) load->end();
    }
    // The call has had its place and given it back: it is over.
    EXPECT_TRUE(eventually([&] { return places.held() == 0 && places.waiting() == 0; }));
    EXPECT_EQ(ran.load(), !ends);
    if (ends) {
      EXPECT_FALSE(reply->peek());
    } else {
      ASSERT_TRUE(reply->wait());
      EXPECT_EQ(reply->wait()->text, json("p").dump());
    }
  }
}

}  // namespace
}  // namespace pellam::command::test
