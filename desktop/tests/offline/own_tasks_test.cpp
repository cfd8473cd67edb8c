// The program's own tasks while thousands of page calls wait on a cloud that
// never answers: the sync worker's pass and the tray's Quit still run at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shell_events.hpp"
#include "apphandle/managed_state.hpp"
#include "cloud/channel.hpp"
#include "cloud.pb.h"
#include "command/bodies.hpp"
#include "command/invocation.hpp"
#include "log/capture.hpp"
#include "offline/commands.hpp"
#include "offline/profile.hpp"
#include "offline/project.hpp"
#include "shell/shell.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace pellam::offline {
namespace {

using namespace std::chrono_literals;
using cloud::testing::Reply;
using cloud::testing::TestServer;

// Blocks thousands of page calls on a listener that never replies, then checks that work the
// program starts for itself still finishes. SetUp starts a scripted server that does answer, a
// store with its sync worker, and a get_file_content body that sleeps in poll, and it returns once
// the calls are inside that body. Each test then triggers one task and polls for its effect, and
// answered_ must still be zero afterwards. TearDown frees the calls through one eventfd and waits
// for their answers before the fixture goes, because the body and the replies point into it.
constexpr int kWaitingCalls = 5000;
// Only a broken build reaches these; a loaded machine must not.
constexpr auto kPatience = 180s;

// The predicate runs about every 20 ms on the calling thread, so it may take a lock and must let
// go of it before returning, or the thread it waits for could never make progress.
template <class P>
bool wait_until(P pred, std::chrono::seconds limit = std::chrono::duration_cast<std::chrono::seconds>(kPatience)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last look at the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string pki(const std::string& f) { return cloud::testing::read_file(std::string(PELLAM_TEST_PKI_DIR) + "/" + f); }

// A cloud that takes connections into its backlog and never says a word.
struct SilentCloud {
  int fd = -1;
  sockaddr_in addr{};
  SilentCloud() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so bind picks a free one and getsockname writes it back into addr,
    // where the fixture's calls read it. Nothing ever calls accept.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no listener";
  }
  ~SilentCloud() { ::close(fd); }
};

// Counts answers; the page's call stays open until one comes.
struct CountingReply final : command::ReplyChannel {
  // Points at the fixture's counter, so the fixture must outlive every reply; TearDown's wait for
  // the answers sees to that.
  std::atomic<int>* answered;
  explicit CountingReply(std::atomic<int>* a) : answered(a) {}
  void resolve_json(std::string) override { ++*answered; }
  void reject(nlohmann::json) override { ++*answered; }
};

// Records exit codes instead of ending the process. It must be owned by a shared_ptr, since
// handle() calls shared_from_this, which throws otherwise. The mutex is there because request_exit
// may come from another thread than the one reading exits.
struct StandInApp : shell::Application, std::enable_shared_from_this<StandInApp> {
  std::mutex mu;
  std::vector<int> exits;
  void emit(std::string_view, const nlohmann::json&) override {}
  void request_exit(int code) override {
    std::lock_guard lk(mu);
    exits.push_back(code);
  }
  AppHandlePtr handle() override { return shared_from_this(); }
  shell::Window* get_webview_window(std::string_view) override { return nullptr; }
  const std::optional<context::IconImage>& default_window_icon() const override { return icon; }
  std::expected<void, std::string> build_tray(const context::IconImage&, const std::vector<shell::TrayMenuItem>&,
                                              std::function<void(const std::string&)>) override {
    return {};
  }
  std::optional<context::IconImage> icon;
};

// 5,000 get_file_content calls, each waiting on the silent cloud until the
// test lets them go; a store and its sync worker against a healthy cloud.
class ManyWaitingCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Each call holds one socket, so 5000 calls and 1024 spare descriptors make 6024. A hard limit
    // below that skips the test before anything is started; TearDown still runs then, which is why
    // it checks release_, worker_ended_ and cloud_ first.
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kWaitingCalls + 1024)
      GTEST_SKIP() << "needs " << kWaitingCalls + 1024 << " descriptors, the hard limit is " << files.rlim_max;
    if (files.rlim_cur < kWaitingCalls + 1024) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, kWaitingCalls + 1024);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }

    cloud_ = TestServer::start(pki("leaf-chain.pem"), pki("leaf.key"));
    cloud::set_connect_host(cloud_->host());
    ::cloud::PingResponse ping;
    ping.set_status(true);
    cloud_->script("/cloud.HealthService/Ping", Reply{.messages = {ping.SerializeAsString()}});
    ::cloud::Uuid uuid;
    uuid.set_value("srv-1");
    cloud_->script("/cloud.ProjectService/Create", Reply{.messages = {uuid.SerializeAsString()}});

    auto pool = init_offline_db_at(base_.path);
    ASSERT_TRUE(pool) << pool.error().to_string();
    pool_ = std::make_unique<DbPool>(std::move(*pool));
    app_->manage(std::make_shared<DbPool>(*pool_));
    app_->manage(std::make_shared<SyncTokenCache>());
    app_->manage(std::make_shared<SyncWakeSignal>(wake_));
    worker_ended_ = std::make_shared<std::promise<void>>();
    // Everything is captured by value, so the worker holds no pointer into the fixture. The
    // promise is fulfilled only after the worker's loop has returned, which is what TearDown waits
    // for.
    ASSERT_TRUE(runtime::spawn([app = app_, pool = *pool_, wake = wake_, stop = stop_, ended = worker_ended_]() mutable {
      run_sync_worker_until(app, std::move(pool), std::move(wake), default_sync_services(), stop);
      ended->set_value();
    }));

    // Starts at zero and so is not readable. No call ever reads it, so after a single write it
    // stays readable and wakes all the polls, not just one.
    release_ = ::eventfd(0, EFD_CLOEXEC);
    command::CommandBodies bodies;
    bodies.get_file_content = [this](AppHandlePtr, std::string, std::string,
                                     model::File) -> command::BodyResult<std::vector<std::uint8_t>> {
      // Non-blocking, because the listener's backlog is only 64: a blocking connect could hang
      // before started_ is raised. The result is ignored, as a connect still in progress is the
      // normal case here.
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(s, reinterpret_cast<const sockaddr*>(&silent_.addr), sizeof silent_.addr);
      ++started_;
      pollfd fds[2] = {{s, POLLIN, 0}, {release_, POLLIN, 0}};
      // No timeout; a signal that interrupts the poll just starts it again.
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      ::close(s);
      return std::unexpected(std::string("Can't get download url: the cloud never answered"));
    };
    command::set_command_bodies(std::move(bodies));
    for (int i = 0; i < kWaitingCalls; ++i) {
      const nlohmann::json args = {{"token", "t"}, {"folderPath", base_.path.string()}, {"file", {{"id", "f1"}, {"name", "a.stl"}}}};
      ASSERT_TRUE(command::dispatch_command(
          command::Invocation{"get_file_content", args, std::make_shared<CountingReply>(&answered_), app_}));
      // Counted one at a time, because a failed assertion leaves SetUp early and TearDown must
      // then wait only for the calls that were accepted.
      ++dispatched_;
    }
    // The calls have to be inside the body at the same moment. If only, say, 500 could run at
    // once, started_ would stop at 500 and the wait would run out.
    ASSERT_TRUE(wait_until([&] { return started_.load() == kWaitingCalls; })) << started_.load() << " started, "
                                                                               << answered_.load() << " answered";
  }

  void TearDown() override {
    if (release_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(release_, &one, sizeof one);
      EXPECT_TRUE(wait_until([&] { return answered_.load() == dispatched_; }));
    }
    stop_.cancel();
    if (worker_ended_) {
      EXPECT_EQ(worker_ended_->get_future().wait_for(kPatience), std::future_status::ready);
    }
    // The installed body captures this, so it is replaced before the fixture is destroyed. The
    // eventfd is closed after the answers are in, since the calls poll it.
    command::set_command_bodies({});
    if (release_ >= 0) ::close(release_);
    if (cloud_) cloud_->stop();
  }

  std::size_t calls_of(const std::string& method) const {
    std::size_t n = 0;
    for (auto& c : cloud_->calls()) n += c.method == method;
    return n;
  }

  testing::TempDir base_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::unique_ptr<DbPool> pool_;
  SyncWakeSignal wake_;
  runtime::CancellationToken stop_;
  std::shared_ptr<std::promise<void>> worker_ended_;
  std::unique_ptr<TestServer> cloud_;
  SilentCloud silent_;
  int release_ = -1;
  // Raised from the threads that run the calls, hence atomic; dispatched_ is touched only by the
  // test's own thread.
  std::atomic<int> started_{0};
  std::atomic<int> answered_{0};
  int dispatched_ = 0;
};

TEST_F(ManyWaitingCalls, ASyncPassStillPassesItsHealthCheckAndSyncs) {
  log::Capture cap;
  ASSERT_TRUE(save_offline_profile(*pool_, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                            {"firstname", "f"}, {"companyId", "comp"}}));
  auto id = create_offline_project(*pool_, {{"patientFirstName", "Ann"},
                                            {"patientLastName", "Lee"},
                                            {"caseName", "Crown"},
                                            {"createdAt", 1714558830123},
                                            {"projectType", {{"oneofKind", "impression"},
                                                             {"impression", {{"impressionType", 2}}}}}});
  ASSERT_TRUE(id) << id.error();
  // The token goes in before the signal, so the pass that the signal wakes already finds it.
  app_->state<SyncTokenCache>()->set("tok");
  app_->state<SyncWakeSignal>()->signal();
  // The pass got past its 3-second health check: the project reached the cloud.
  EXPECT_TRUE(wait_until([&] { return calls_of("/cloud.ProjectService/Create") == 1; }));
  EXPECT_FALSE(cap.contains("Server unreachable"));
  EXPECT_EQ(answered_.load(), 0) << "the page's calls were still waiting all along";
}

TEST_F(ManyWaitingCalls, TrayQuitRunsItsUpdateCheckAndExits) {
  log::Capture cap;
  std::atomic<bool> checked{false};
  app::set_update_check([&](const AppHandlePtr&) { checked = true; });
  auto tray = std::make_shared<StandInApp>();
  app::handle_tray_menu_event(*tray, "quit");
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lk(tray->mu);
    return !tray->exits.empty();
  }));
  // The hook captures a local by reference, so it is removed before the test returns.
  app::set_update_check(nullptr);
  std::lock_guard lk(tray->mu);
  // Exactly one exit with code 0; a second request would make the list longer and fail here.
  EXPECT_EQ(tray->exits, std::vector<int>{0});
  EXPECT_TRUE(checked.load());
  EXPECT_FALSE(cap.contains("Update check still running"));
  EXPECT_EQ(answered_.load(), 0);
}

}  // namespace
}  // namespace pellam::offline
