// The project-manager link end to end against the stand-in service: connect
// and disconnect, the Subscribe stream, the hand-over bytes, notifications to
// the page and the mends around stream ends. Each test owns its address.
#include <dirent.h>

#include <algorithm>

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "apphandle/recording_app.hpp"
#include "log/capture.hpp"
#include "pm_service.hpp"
#include "projectmanagerservice/projectmanagerservice.hpp"

namespace pms = pellam::projectmanagerservice;
using pellam::log::Capture;
using pellam::log::Level;
using pellam::test_support::PmService;
using pellam::test_support::RecordingApp;
using namespace std::chrono_literals;

namespace {

// The listener turns a text into a project event only when it has the form of a uuid, so tests
// that expect such an event use this id; ids like "a" or "b" serve where only the hand-over
// matters.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The client, the PROJECTS table and the count of active subscriptions are reached through
// functions of pms, not owned by the fixture. Each test gets a new app and a new capture, and
// TearDown disconnects so that a link left open by one test does not run on into the next.
class Link : public ::testing::Test {
 protected:
  // The app must be registered before a test sends anything, because the page events the tests
  // look for are read back from it.
  void SetUp() override {
    (void)pms::GrpcClient::init();
    client = pms::grpc_client();
    pms::register_on_notify(*client, app);
  }
  void TearDown() override { pms::disconnect_dynamic_scan(); }

  // Polls every 10 ms and asks once more after the limit, so a condition that came true during the
  // last sleep still counts. The predicate therefore runs at least once, even with a limit of
  // zero.
  template <class Pred>
  bool eventually(Pred&& p, std::chrono::milliseconds limit = PmService::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (p()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return p();
  }
  // Returns copies in the order the app lists them, so a test can index the result and compare its
  // size while further events arrive.
  std::vector<RecordingApp::Event> events_named(const std::string& name) {
    std::vector<RecordingApp::Event> out;
    for (auto& e : app->events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // A snapshot under the shared lock: the subscription task may change the value right after, so
  // tests waiting for a change call this through eventually().
  pms::SubscriptionState state() {
    std::shared_lock lk(client->subscription_state.mu);
    return client->subscription_state.value;
  }
  bool has_client() {
    std::shared_lock lk(client->client.mu);
    return client->client.value.has_value();
  }

  // Builds the message for action 1, which the link logs as Add, with no colour part. The id goes
  // in as given, parentheses included; stripping them is left to the code under test.
  static pellam::model::DynamicScanParams add(std::string id, std::string name = "", std::string color = "") {
    return {pellam::model::RequestParams{1, pellam::model::ProjectData{std::move(id), std::move(name), std::move(color)}},
            std::nullopt};
  }
  static std::string json_of(const pellam::model::DynamicScanResponse& r) {
    return pellam::model::serialize_dynamic_scan_response(r);
  }

  // Declared first, so it is built before the app and the client handle and destroyed after them.
  // Level Debug lets the tests look for the link's low-level lines as well as its errors.
  Capture capture{Level::Debug};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<pms::GrpcClient> client;
};

TEST_F(Link, ConnectRefusesBadAddressesAndKeepsTheFirstLink) {
  const std::string host = PmService::random_host();
  const std::string other = PmService::random_host();
  // The rows run in order on one client, and each must leave it without a link; otherwise the next
  // address would not be tried at all, as the end of this test shows for a linked client.
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"", "Empty server address!"},
      {"127.0.0.1:1234", "invalid authority"},
      {"h/x", "invalid uri character"},
      {"a b", "invalid uri character"},
      {"h?x", "invalid uri character"},
      {"h#x", "invalid uri character"},
      {host.c_str(), "transport error"},  // nothing listens there yet
  };
  for (const auto& c : cases) {
    auto r = pms::connect_dynamic_scan(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error(), c.error) << c.address;
    EXPECT_FALSE(has_client());
  }
  // The address that has just given a transport error now has a service, so this also shows that a
  // failed connect does not stand in the way of a later one to the same host.
  PmService service(host);
  ASSERT_TRUE(pms::connect_dynamic_scan(host));
  // The service's reports come over a pipe from another process, so the connection has to be
  // waited for rather than counted at once.
  ASSERT_TRUE(service.wait_count("conn_open", 1));
  // Linked: another host is not dialled, the old link stays.
  ASSERT_TRUE(pms::connect_dynamic_scan(other));
  // Nothing was started on the other host, so a message arriving at this service proves that the
  // second connect kept the first link.
  ASSERT_TRUE(pms::set_dynamic_scan_project(add("a")).success);
  ASSERT_TRUE(service.wait_count("recv", 1));
  EXPECT_EQ(service.count("conn_open"), 1u);
}

// The rows build on each other: the table left by one row is the starting point of the next. "a"
// is added first, "b" joins it, the remove takes "a" away and the reset empties the table, so
// moving a row changes the keys expected after it.
TEST_F(Link, HandOverWritesThePinnedBytesAndKeepsProjects) {
  PmService service;
  ASSERT_TRUE(pms::connect_dynamic_scan(service.host()));
  using pellam::model::Color;
  using pellam::model::ColorEventsParams;
  using pellam::model::DynamicScanParams;
  using pellam::model::ProjectData;
  using pellam::model::RequestParams;
  // Ends the bytes of both rows whose message carries no project: what goes out then is a project
  // with the zero id, not a message with the project left out.
  const std::string zero_hex = "0a2430303030303030302d303030302d303030302d303030302d303030303030303030303030";
  struct Case {
    const char* what;
    DynamicScanParams msg;
    std::string hex;
    std::vector<std::string> keys;  // PROJECTS afterwards
  } cases[] = {
      {"add (a)", add("(a)"), "0a0708011203" "0a0161", {"a"}},
      {"add with name", add("b", "n", "#f"), "0a0e0801120a" "0a0162" "12016e" "1a022366", {"a", "b"}},
      {"new case keeps parentheses, table untouched", {RequestParams{5, ProjectData{"(c)", "", ""}}, std::nullopt},
       "0a0908051205" "0a03286329", {"a", "b"}},
      {"remove strips", {RequestParams{3, ProjectData{"(a)", "", ""}}, std::nullopt}, "0a0708031203" "0a0161", {"b"}},
      {"action 9 is NotSpecified", {RequestParams{9, ProjectData{"p", "", ""}}, std::nullopt}, "0a051203" "0a0170",
       {"b"}},
      {"action -1 is NotSpecified", {RequestParams{-1, ProjectData{"p", "", ""}}, std::nullopt}, "0a051203" "0a0170",
       {"b"}},
      {"colours only", {std::nullopt, ColorEventsParams{{Color{"r", "#f00", true}}}},
       "120d0a0b0a0172120423663030" "1801", {"b"}},
      {"empty message: zero project", {}, "0a281226" + zero_hex, {"b"}},
      {"reset clears", {RequestParams{2, std::nullopt}, std::nullopt}, "0a020802", {}},
      {"add without project stores the zero id", {RequestParams{1, std::nullopt}, std::nullopt},
       "0a2a08011226" + zero_hex, {"00000000-0000-0000-0000-000000000000"}},
  };
  std::size_t n = 0;
  for (auto& c : cases) {
    EXPECT_EQ(json_of(pms::set_dynamic_scan_project(c.msg)), R"({"success":true})") << c.what;
    // One message per row, so the n-th report belongs to the n-th row. Without this wait, back()
    // on the next line could still be the message of the row before.
    ASSERT_TRUE(service.wait_count("recv", ++n)) << c.what;
    EXPECT_EQ(service.received_hex().back(), c.hex) << c.what;
    std::vector<std::string> keys;
    {
      // The link's own threads use the table too, so the keys are copied out under its lock and
      // compared after it is released.
      std::lock_guard lk(pms::projects().mu);
      for (auto& [k, v] : pms::projects().map) keys.push_back(k);
    }
    EXPECT_EQ(keys, c.keys) << c.what;
  }
  {
    std::lock_guard lk(pms::projects().mu);
    // The last row leaves a single entry, the zero id. The entry records that no project was
    // given, although a zero project went over the wire.
    EXPECT_FALSE(pms::projects().map.begin()->second.project);
  }
  // One subscription served every call; its id is 1.
  EXPECT_EQ(service.count("call"), 1u);
  EXPECT_TRUE(capture.contains("📡 [SUBSCRIPTION #1] Started. Active: 1"));
  EXPECT_TRUE(capture.contains("✅ Subscription already active (fast-path)"));
  EXPECT_TRUE(capture.contains(R"x(Making request: Add, ProjectData { id: "(a)", name: "", color: "" })x"));
}

// The project is handed over as "(uuid)" and kept under the bare uuid. A notification carrying the
// bare uuid is looked up there, and the page gets back its own spelling with the parentheses.
TEST_F(Link, NotificationsBecomePageEvents) {
  PmService service;
  ASSERT_TRUE(pms::connect_dynamic_scan(service.host()));
  ASSERT_TRUE(pms::set_dynamic_scan_project(add(std::string("(") + kUuid + ")")).success);
  // A successful hand-over does not yet mean that the stream is open, so the test waits for
  // Streaming before it has the service push events into it.
  ASSERT_TRUE(eventually([&] { return state() == pms::SubscriptionState::Streaming; }));

  service.push({{"request", {{"action", 4}, {"project", {{"id", kUuid}}}}}});
  ASSERT_TRUE(eventually([&] { return !events_named("dynamic_scan_project").empty(); }));
  // The payload is the id as the page gave it.
  EXPECT_EQ(events_named("dynamic_scan_project")[0].payload_text, std::string("\"(") + kUuid + ")\"");

  // The id "x" is neither a uuid nor in the table. A new case needs neither: its event carries
  // only the name and the colour.
  service.push({{"request", {{"action", 5}, {"project", {{"id", "x"}, {"name", "Case 1"}, {"color", "#00ff00"}}}}}});
  ASSERT_TRUE(eventually([&] { return !events_named("create_new_case_intraoral").empty(); }));
  EXPECT_EQ(events_named("create_new_case_intraoral")[0].payload_text, R"({"name":"Case 1","color":"#00ff00"})");

  // Upper case, a request without project and colours give nothing.
  std::string upper = kUuid;
  // std::toupper is defined only for values of unsigned char and EOF, hence the cast before the
  // call.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The table's key is the lower-case text and the lookup is exact, so the same uuid in upper case
  // finds no project.
  service.push({{"request", {{"action", 4}, {"project", {{"id", upper}}}}}});
  service.push({{"request", {{"action", 4}}}});
  service.push({{"colors", {{"colors", {{{"name", "r"}}}}}}});
  // The colours were pushed last, so their log line shows that the two pushes before them have
  // been read from the stream as well; only then is the count of project events checked.
  ASSERT_TRUE(eventually([&] { return capture.contains("ColorsEvent { colors: [Color { name: \"r\""); }));
  EXPECT_EQ(events_named("dynamic_scan_project").size(), 1u);

  // The service ends: "0" reaches the page, the link is no longer connected,
  // and with no address recorded the next hand-over cannot reconnect.
  service.command({{"cmd", "end"}});
  ASSERT_TRUE(eventually([&] { return !events_named("dynamic_scan_reset").empty(); }));
  EXPECT_EQ(events_named("dynamic_scan_reset")[0].payload_text, "\"0\"");
  // The page event and the drop of the client are separate steps, so seeing the first does not
  // mean that the second is done; it gets its own wait.
  EXPECT_TRUE(eventually([&] { return !has_client(); }));
  EXPECT_EQ(state(), pms::SubscriptionState::Idle);
  EXPECT_EQ(pms::active_subscriptions().load(), 0u);
  EXPECT_FALSE(capture.contains("Stream error"));
  EXPECT_EQ(json_of(pms::set_dynamic_scan_project(add("a"))),
            R"({"success":false,"error_code":"No server address configured"})");
  // The reset emptied the table, and the failed hand-over just above did not put "a" into it.
  std::lock_guard lk(pms::projects().mu);
  EXPECT_TRUE(pms::projects().map.empty());
}

TEST_F(Link, RefusedCallResetsButStaysConnected) {
  PmService service;
  // Set before connecting, so that the first Subscribe call already meets the refusal. With n at 1
  // the second call is accepted, which the end of the test relies on.
  service.command({{"cmd", "refuse"}, {"n", 1}});
  ASSERT_TRUE(pms::connect_dynamic_scan(service.host()));
  (void)pms::set_dynamic_scan_project(add("a"));
  ASSERT_TRUE(eventually([&] { return !events_named("dynamic_scan_reset").empty(); }));
  EXPECT_TRUE(capture.contains("Subscription failed [1]: Status { code: Unavailable"));
  EXPECT_EQ(state(), pms::SubscriptionState::Idle);
  EXPECT_EQ(pms::active_subscriptions().load(), 0u);
  // This is the difference from a stream that fails after it has opened: there the client is
  // dropped and a new connect is needed.
  EXPECT_TRUE(has_client());
  // The next hand-over starts subscription 2 on the same link.
  ASSERT_TRUE(pms::set_dynamic_scan_project(add("b")).success);
  ASSERT_TRUE(service.wait_count("recv", 1));
  EXPECT_TRUE(capture.contains("📡 [SUBSCRIPTION #2] Started"));
  // Two subscriptions, one connection: the second call did not dial again.
  EXPECT_EQ(service.count("conn_open"), 1u);
}

// An event's wire bytes as the service reports them.
std::string hex_of(const pms::proto::Event& e) {
  const auto bytes = pms::proto::encode(e);
  static const char* d = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first: the byte 0xa5 gives d[10] and d[5], "a5". The bytes are read as unsigned
    // char because a negative char would give an index outside the digits.
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  return hex;
}

// A Request whose project id makes the event just over 4 MiB.
std::string big_event_hex() {
  // 4 * 1024 * 1024 + 16 is 4194320, so the id alone passes the limit of 4194304 and the few bytes
  // around it need not be counted.
  const std::size_t id_len = 4 * 1024 * 1024 + 16;
  return hex_of(pms::proto::Event{pms::proto::Request{4, pms::proto::Project{std::string(id_len, 'a'), "", ""}}});
}

// Broken bytes, an error status and an oversized event all take the same way out: the reason is
// logged, the page gets its reset and the client is dropped.
TEST_F(Link, StreamErrorsEndTheSubscription) {
  struct Case {
    const char* what;
    // A push with "hex" hands the service the event as bytes instead of fields, which allows
    // events that do not decode.
    nlohmann::json cmd;
    const char* logged;
  } cases[] = {
      {"field 0", {{"cmd", "push"}, {"hex", "0001"}}, "invalid tag value: 0"},
      {"bad UTF-8 in hex", {{"cmd", "push"}, {"hex", "12070a051203fffefd"}}, "Color.hex: invalid string value"},
      {"service fails", {{"cmd", "fail"}, {"code", 13}, {"message", "boom"}}, "code: Internal, message: \"boom\""},
      {"event over 4 MiB", {{"cmd", "push"}, {"hex", big_event_hex()}}, "decoded message length too large"},
  };
  PmService service;
  const std::string host = service.host();
  // The app keeps the events of all rows, so each row waits for more resets than the rows before
  // it left behind. Row three, for example, starts at 2 and waits for the third.
  std::size_t resets = 0;
  for (const auto& c : cases) {
    // Each row has to connect again, because the error of the row before dropped the client.
    ASSERT_TRUE(pms::connect_dynamic_scan(host)) << c.what;
    ASSERT_TRUE(pms::set_dynamic_scan_project(add("a")).success) << c.what;
    ASSERT_TRUE(eventually([&] { return state() == pms::SubscriptionState::Streaming; })) << c.what;
    service.command(c.cmd);
    ASSERT_TRUE(eventually([&] { return events_named("dynamic_scan_reset").size() > resets; })) << c.what;
    ++resets;
    EXPECT_TRUE(capture.contains(c.logged)) << c.what;
    EXPECT_TRUE(eventually([&] { return !has_client(); })) << c.what;
  }
  EXPECT_TRUE(capture.contains("Stream error [1]: "));
  EXPECT_EQ(pms::active_subscriptions().load(), 0u);
}

TEST_F(Link, DisconnectCancelsTheCallAndClosesTheConnection) {
  PmService service;
  ASSERT_TRUE(pms::connect_dynamic_scan(service.host()));
  ASSERT_TRUE(pms::set_dynamic_scan_project(add("a")).success);
  ASSERT_TRUE(eventually([&] { return state() == pms::SubscriptionState::Streaming; }));
  // The service must have the call in hand before the disconnect; otherwise there might be no call
  // for it to report as cancelled.
  ASSERT_TRUE(service.wait_count("recv", 1));
  pms::disconnect_dynamic_scan();
  ASSERT_TRUE(service.wait_count("cancelled", 1));
  ASSERT_TRUE(service.wait_count("conn_close", 1));
  // That an event does not come cannot be polled for, so a stray reset is given 300 ms to show up
  // before its absence is checked.
  std::this_thread::sleep_for(300ms);
  // An aborted stream sends no "0"; disconnect lowered the count itself.
  EXPECT_TRUE(events_named("dynamic_scan_reset").empty());
  EXPECT_EQ(pms::active_subscriptions().load(), 0u);
  // One line for each step of the disconnect, so a step that is skipped is named in the failure.
  for (const char* line : {"🔌 Disconnect called", "🛑 Subscription task aborted", "🧹 Active subscriptions: 0",
                           "🗑️ Sender dropped", "🗑️ Cleared PROJECTS HashMap", "🔌 Client dropped",
                           "🧹 Full disconnect completed!"})
    EXPECT_TRUE(capture.contains(line)) << line;
}

// Many services (grpc-js without sendMetadata among them) send their response
// headers only with their first event: the hand-overs go out all the same, and
// a silent stream is a live one.
TEST_F(Link, ServiceSilentUntilItsFirstEventStillTakesHandOvers) {
  namespace proto = pms::proto;
  PmService service;
  // Switched off before connecting, so that the very first call is already answered without
  // headers.
  service.command({{"cmd", "headers"}, {"on", false}});
  ASSERT_TRUE(pms::connect_dynamic_scan(service.host()));
  const std::vector<std::string> ids{kUuid, "b", "c", "d"};
  std::vector<std::string> expected;
  for (const auto& id : ids) {
    // Only the uuid is sent in parentheses, and the expected bytes are built from the bare id.
    // Each call must report success although the service has not answered the stream yet.
    ASSERT_EQ(json_of(pms::set_dynamic_scan_project(add(id == kUuid ? "(" + id + ")" : id))), R"({"success":true})");
    expected.push_back(hex_of(proto::Event{proto::Request{1, proto::Project{id, "", ""}}}));
  }
  ASSERT_TRUE(service.wait_count("recv", ids.size()));
  EXPECT_EQ(service.received_hex(), expected);

  // A client that gave up on missing headers within this time would show it below as a second
  // call, a cancelled call, a reset or a logged failure.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(service.count("call"), 1u);
  EXPECT_EQ(service.count("cancelled"), 0u);
  EXPECT_TRUE(events_named("dynamic_scan_reset").empty());
  EXPECT_FALSE(capture.contains("Subscription failed"));
  // Before the headers arrive only Idle is ruled out; Streaming is asked for after the first
  // event.
  EXPECT_NE(state(), pms::SubscriptionState::Idle);

  // The first event brings the headers with it.
  service.push({{"request", {{"action", 4}, {"project", {{"id", kUuid}}}}}});
  ASSERT_TRUE(eventually([&] { return !events_named("dynamic_scan_project").empty(); }));
  EXPECT_EQ(events_named("dynamic_scan_project")[0].payload_text, std::string("\"(") + kUuid + ")\"");
  EXPECT_EQ(state(), pms::SubscriptionState::Streaming);
  EXPECT_EQ(service.count("call"), 1u);
  EXPECT_TRUE(events_named("dynamic_scan_reset").empty());
}

// A service ends the call with OK before any event: an end, whether its
// headers went out first or not at all (trailers only, as grpc-js and .NET
// answer a call without events). Trailers only with an error status stays a
// refusal that keeps the link.
TEST_F(Link, NormalEndWithOrWithoutHeadersIsAnEndAndAnErrorWithoutHeadersARefusal) {
  struct Case {
    const char* what;
    // Whether the service sends its headers ahead of any event; when off, an end or a failure goes
    // out as trailers only.
    bool headers;
    nlohmann::json cmd;
    // An OK end drops the client in both header modes. Only the error status without headers keeps
    // it, so this column separates an end from a refusal.
    bool client_kept;
    const char* logged;  // the one ERROR line, or none
  } cases[] = {
      {"end after headers", true, {{"cmd", "end"}}, false, nullptr},
      {"end, trailers only", false, {{"cmd", "end"}}, false, nullptr},
      {"failure, trailers only", false, {{"cmd", "fail"}, {"code", 14}, {"message", "going away"}}, true,
       "code: Unavailable, message: \"going away\""},
  };
  PmService service;
  std::size_t n = 0;
  for (const auto& c : cases) {
    // n serves four checks: the messages received, the resets seen by the page, the calls made and
    // the id of the subscription, so the third row expects "Subscription failed [3]: ".
    ++n;
    service.command({{"cmd", "headers"}, {"on", c.headers}});
    ASSERT_TRUE(pms::connect_dynamic_scan(service.host())) << c.what;
    ASSERT_TRUE(pms::set_dynamic_scan_project(add("a")).success) << c.what;
    ASSERT_TRUE(service.wait_count("recv", n)) << c.what;
    // The capture runs through all rows. The errors already present are counted here and cut off
    // the front below, which leaves only those of this row.
    const std::size_t errors_before = std::ranges::count(capture.lines(), Level::Error, &Capture::Line::level);
    service.command(c.cmd);
    // Equality, not "at least": a row that sent two resets would be caught here or in the row
    // after it.
    ASSERT_TRUE(eventually([&] { return events_named("dynamic_scan_reset").size() == n; })) << c.what;
    EXPECT_TRUE(eventually([&] { return has_client() == c.client_kept; })) << c.what;
    EXPECT_EQ(state(), pms::SubscriptionState::Idle) << c.what;
    EXPECT_EQ(pms::active_subscriptions().load(), 0u) << c.what;
    std::vector<std::string> errors;
    for (auto& l : capture.lines())
      if (l.level == Level::Error) errors.push_back(l.message);
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors_before));
    if (c.logged) {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_TRUE(errors[0].starts_with("Subscription failed [" + std::to_string(n) + "]: ")) << errors[0];
      EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << c.what << ": " << (errors.empty() ? "" : errors[0]);
    }
  }
  EXPECT_EQ(service.count("call"), std::size(cases));
}

// Under /proc/self/task there is one entry per thread, under /proc/self/fd one per open
// descriptor. The descriptor used for reading the folder is counted too, but in each count alike,
// so it cancels out in a comparison.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(Link, ThreadsFilesAndTheCountStayFlatOverManyCycles) {
  PmService service;
  // Holding the tasks keeps them reachable after the disconnect, so that the end of each one can
  // be waited for.
  std::vector<std::shared_ptr<pms::SubscriptionTask>> tasks;
  // One full round. It returns nothing, which the ASSERT macros require of the function they stand
  // in.
  auto cycle = [&] {
    ASSERT_TRUE(pms::connect_dynamic_scan(service.host()));
    ASSERT_TRUE(pms::set_dynamic_scan_project(add("a")).success);
    {
      std::shared_lock lk(client->subscription_task.mu);
      tasks.push_back(client->subscription_task.value);
    }
    // Often before the task has run at all.
    pms::disconnect_dynamic_scan();
  };
  // Warm-up: threads and descriptors that are created once and then kept should exist before the
  // baseline is taken.
  for (int i = 0; i < 10; ++i) cycle();
  std::this_thread::sleep_for(500ms);
  const auto threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  // One thread or descriptor left per round would add 300, far beyond the slack of 4 allowed
  // below.
  for (int i = 0; i < 300; ++i) cycle();
  // Tasks and connections wind down shortly after each disconnect.
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/task") <= threads + 4; }))
      << entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") <= fds + 4; }))
      << entries("/proc/self/fd") << " fds, " << fds << " before";
  // Every task has ended and none is counted.
  for (const auto& t : tasks) ASSERT_TRUE(t && t->wait_done(PmService::kPatience));
  EXPECT_EQ(pms::active_subscriptions().load(), 0u);
  // A task never counted beside one that was aborted.
  EXPECT_FALSE(capture.contains("Active: 2"));
}

// The listener alone, fed straight from the broadcast.
TEST_F(Link, ListenerTexts) {
  {
    // No service runs in this test: the table is filled by hand and the texts go straight to the
    // listener.
    std::lock_guard lk(pms::projects().mu);
    pms::projects().map[kUuid] = pms::ProjectEntry{std::nullopt, pellam::model::ProjectData{"(p)", "", ""}, 1};
    // The table does know this key, so if no event comes for it, the uuid rule held the text back
    // and not a failed lookup.
    pms::projects().map["not-a-uuid"] = pms::ProjectEntry{std::nullopt, pellam::model::ProjectData{"q", "", ""}, 1};
  }
  // The uuid comes last on purpose. Texts are handled in order, so once its event is seen, all the
  // others have been dealt with and can be checked without further waits.
  for (const char* t : {"NEW_CASE_1|Case 1|#00ff00", "NEW_CASE_2|only", "NEW_CASE_", "NEW_CASE_3|a|b|c",
                        "NEW_CASE_4||", "not-a-uuid", " 0", "00", kUuid})
    client->notify_sender.send(t);
  ASSERT_TRUE(eventually([&] { return !events_named("dynamic_scan_project").empty(); }));
  auto cases = events_named("create_new_case_intraoral");
  // The texts numbered 1, 3 and 4 make a case. Two fields are enough, a third is ignored ("a|b|c"
  // gives a and b) and empty ones are accepted; with no second field the text is malformed.
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].payload_text, R"({"name":"Case 1","color":"#00ff00"})");
  EXPECT_EQ(cases[1].payload_text, R"({"name":"a","color":"b"})");
  EXPECT_EQ(cases[2].payload_text, R"({"name":"","color":""})");
  EXPECT_TRUE(capture.contains("Malformed NEW_CASE notification: NEW_CASE_2|only"));
  bool lone_prefix_warned = false;
  // Compared as a whole line: a search for part of a line would also be satisfied by the warning
  // for "NEW_CASE_2|only", which begins the same way.
  for (const auto& l : capture.lines()) lone_prefix_warned |= l.message == "Malformed NEW_CASE notification: NEW_CASE_";
  EXPECT_TRUE(lone_prefix_warned);
  auto projects = events_named("dynamic_scan_project");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].payload, "(p)");
  // Only the exact text "0" is a reset; " 0" and "00" were sent above and must not count as one.
  EXPECT_TRUE(events_named("dynamic_scan_reset").empty());

  // A listener that falls behind says how far and goes on.
  {
    // The lock holds the listener inside its table lookup while the texts pile up. The 200 ms let
    // it get that far, and the 40 texts are meant to be more than the broadcast keeps for it.
    std::lock_guard lk(pms::projects().mu);  // the listener blocks on its next uuid text
    client->notify_sender.send(kUuid);
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 40; ++i) client->notify_sender.send("x");
  }
  // Sent after the lock is released. As the newest text it survives the skipping, so its reset
  // shows that the listener went on after the lag.
  client->notify_sender.send("0");
  ASSERT_TRUE(eventually([&] { return !events_named("dynamic_scan_reset").empty(); }));
  EXPECT_TRUE(capture.contains("⚠️ Notification listener lagged behind, skipped"));
  std::lock_guard lk(pms::projects().mu);
  EXPECT_TRUE(pms::projects().map.empty());
}

TEST(LinkHelpers, TextRules) {
  // Exactly one outer pair is taken off, and only when both ends are there with something between
  // them: "((x))" keeps its inner pair and "()" stays as it is.
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"(abc)", "abc"}, {"()", "()"}, {"(", "("}, {"((x))", "(x)"}, {"abc", "abc"}, {"(a", "(a"}})
    EXPECT_EQ(pms::strip_parentheses(in), out) << in;
  for (const char* yes : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_TRUE(pms::is_uuid_text(yes)) << yes;
  // In turn: the reset text, nothing, one digit short, a wrong separator, an unclosed brace, the
  // urn prefix before digits without hyphens, and a letter that is no hex digit. Refusing "0"
  // keeps the reset apart from project ids.
  for (const char* no : {"0", "", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e",
                         "{0f8fad5b-d9cb-469f-a165-70867728950e", "urn:uuid:0F8FAD5BD9CB469FA16570867728950E",
                         "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_FALSE(pms::is_uuid_text(no)) << no;
  // Numbers outside the known actions, on either side, map to NotSpecified instead of being cast
  // through.
  EXPECT_EQ(pms::action_from(9), pms::proto::Action::NotSpecified);
  EXPECT_EQ(pms::action_from(-1), pms::proto::Action::NotSpecified);
  EXPECT_EQ(pms::action_from(4), pms::proto::Action::LoadProject);
}

}  // namespace
