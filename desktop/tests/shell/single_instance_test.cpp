// The lock and hand-over between two starts, on real files and sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <mutex>

#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pellam::shell;
using namespace std::chrono_literals;

namespace {

struct TempDir : pellam::test_support::TempDir {
  TempDir() : pellam::test_support::TempDir("pellam-si") {}
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> got;
  std::function<void(SecondStart)> sink() {
    return [this](SecondStart s) {
      std::lock_guard lk(mu);
      got.push_back(std::move(s));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST(SingleInstance, SecondStartHandsOverArgsAndFolderThenFirstStartAgainAfterRelease) {
  TempDir dir;
  Inbox inbox;
  auto first = acquire_single_instance(dir.path, "app", {{"pellam"}, "/first"}, inbox.sink());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<Primary>(*first));
  EXPECT_EQ(fs::status(dir.path / "app.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Inbox unused;
  const SecondStart second{{"pellam", "/some/file", "mode=local", "é"}, "/work dir"};
  auto again = acquire_single_instance(dir.path, "app", second, unused.sink());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<Secondary>(*again));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, second.args);
  EXPECT_EQ(inbox.got[0].cwd, second.cwd);

  // Releasing the first removes the socket; the next start is a first one.
  std::get<Primary>(*first).server.reset();
  EXPECT_FALSE(fs::exists(dir.path / "app.sock"));
  auto third = acquire_single_instance(dir.path, "app", {{"pellam"}, "/"}, unused.sink());
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(std::holds_alternative<Primary>(*third));
}

TEST(SingleInstance, StaleSocketIsReplacedAndBadPeersAreIgnored) {
  TempDir dir;
  std::ofstream(dir.path / "app.sock") << "left by a crashed run";
  Inbox inbox;
  auto first = acquire_single_instance(dir.path, "app", {{"pellam"}, "/"}, inbox.sink());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<Primary>(*first));

  // A peer that sends garbage, and one that sends nothing and hangs up, get
  // no callback and do not stop the listener.
  for (std::string payload : {std::string("not json"), std::string()}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir.path / "app.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!payload.empty()) {
      ASSERT_EQ(::write(fd, payload.data(), payload.size()), ssize_t(payload.size()));
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);  // closed without an answer
    ::close(fd);
  }
  auto second = acquire_single_instance(dir.path, "app", {{"pellam", "x"}, "/w"}, inbox.sink());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<Secondary>(*second));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].cwd, "/w");
}

TEST(SingleInstance, DecodeRefusesMalformedMessages) {
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}",
                          "{\"args\":\"a\",\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":5}"})
    EXPECT_FALSE(decode_second_start(bad)) << bad;
  auto ok = decode_second_start(encode_second_start({{"a", "b"}, "/c"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->args, (std::vector<std::string>{"a", "b"}));
}

// The launcher's ids of a second start reach the first process, so its
// window can complete the launch; a message of a start that had none (or of
// an older second start, without the members) still hands over, and an id
// that is no usable text is dropped, not the message.
TEST(SingleInstance, SecondStartCarriesItsLaunchIdsAndMessagesWithoutThemStillHandOver) {
  TempDir dir;
  Inbox inbox;
  auto first = acquire_single_instance(dir.path, "app", {{"pellam"}, "/"}, inbox.sink());
  ASSERT_TRUE(first) << first.error();
  const SecondStart second{{"pellam"}, "/w", {"launcher/pellam/42-0-host_TIME1234", "token-5"}};
  auto again = acquire_single_instance(dir.path, "app", second, Inbox().sink());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<Secondary>(*again));

  const std::string long_id(513, 'a');
  const struct {
    std::string message;
    LaunchIds expected;
  } cases[] = {
      {R"({"args":["pellam"],"cwd":"/"})", {}},
      {R"({"args":["pellam"],"cwd":"/","startup_id":"s_TIME1"})", {"s_TIME1", ""}},
      {R"({"args":["pellam"],"cwd":"/","activation_token":"t"})", {"", "t"}},
      {R"({"args":["pellam"],"cwd":"/","startup_id":5,"activation_token":["t"]})", {}},
      {R"({"args":["pellam"],"cwd":"/","startup_id":"a\nb","activation_token":"c\u0000d"})", {}},
      {R"({"args":["pellam"],"cwd":"/","startup_id":")" + long_id + R"(","activation_token":"ok"})", {"", "ok"}},
      {R"({"args":["pellam"],"cwd":"/","startup_id":"id with spaces","activation_token":"é"})",
       {"id with spaces", "é"}},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir.path / "app.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(fd, c.message.data(), c.message.size()), ssize_t(c.message.size()));
    ::shutdown(fd, SHUT_WR);
    char ack[3] = {};
    EXPECT_EQ(::read(fd, ack, sizeof ack), 2) << c.message;
    EXPECT_STREQ(ack, "ok");
    ::close(fd);
  }
  ASSERT_TRUE(inbox.wait_for(1 + std::size(cases)));
  EXPECT_EQ(inbox.got[0].launch, second.launch);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(inbox.got[i + 1].launch, cases[i].expected) << i;
  // A start without ids sends no members for them.
  EXPECT_EQ(encode_second_start({{"pellam"}, "/"}), R"({"args":["pellam"],"cwd":"/"})");
}

// Read once and gone from the environment, so no program started later
// inherits them; an unusable id is dropped and goes as well.
TEST(SingleInstance, LaunchIdsAreTakenOutOfTheEnvironment) {
  ::setenv("DESKTOP_STARTUP_ID", "x11-id_TIME9", 1);
  ::setenv("XDG_ACTIVATION_TOKEN", "wayland-token", 1);
  EXPECT_EQ(take_launch_ids_from_environment(), (LaunchIds{"x11-id_TIME9", "wayland-token"}));
  EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
  EXPECT_EQ(take_launch_ids_from_environment(), LaunchIds{});
  ::setenv("DESKTOP_STARTUP_ID", "bad\x01id", 1);
  ::setenv("XDG_ACTIVATION_TOKEN", std::string(513, 't').c_str(), 1);
  EXPECT_EQ(take_launch_ids_from_environment(), LaunchIds{});
  EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
}

TEST(SingleInstance, FolderFallsBackToAPrivateTemporaryFolder) {
  TempDir tmp;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  auto dir = instance_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path / ("pellam-" + std::to_string(::getuid())));
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // A folder others may enter is refused, and so is one of another user.
  ::chmod(dir->c_str(), 0777);
  EXPECT_FALSE(instance_dir());
  ::chmod(dir->c_str(), 0700);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(dir->c_str(), 65534, 65534), 0);
    EXPECT_FALSE(instance_dir());
    ASSERT_EQ(::chown(dir->c_str(), 0, 0), 0);
  }
  // A symlink planted in its place is not followed.
  fs::remove(*dir);
  fs::create_directory(tmp.path / "elsewhere");
  fs::create_directory_symlink(tmp.path / "elsewhere", *dir);
  EXPECT_FALSE(instance_dir());
  ::setenv("XDG_RUNTIME_DIR", tmp.path.c_str(), 1);
  EXPECT_EQ(instance_dir().value(), tmp.path);
}

// Two processes with different runtime folders meet at the data lock: the
// second hands over through the socket the holder wrote into the lock file.
TEST(DataLock, SecondUserOfTheDataHandsOverOrGivesUp) {
  TempDir runtime, data;
  Inbox inbox;
  auto first = acquire_single_instance(runtime.path, "app", {{"pellam"}, "/"}, inbox.sink());
  ASSERT_TRUE(first && std::holds_alternative<Primary>(*first));
  const fs::path& socket = std::get<Primary>(*first).server->socket_path();
  const fs::path lock = data.path / "pellam.lock";
  auto held = acquire_data_lock(lock, socket, {{"pellam"}, "/"});
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DataLock>>(*held));
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const SecondStart second{{"pellam", "/f"}, "/second"};
  auto other = acquire_data_lock(lock, {}, second);
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(std::holds_alternative<Secondary>(*other));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].cwd, "/second");

  // A holder whose socket does not answer: an error after the patience.
  std::get<Primary>(*first).server.reset();
  auto refused = acquire_data_lock(lock, {}, second);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(data.path.string() + " is in use by another running copy, which did not answer "
                                                      "within 5 s"),
            std::string::npos)
      << refused.error();

  // Released: the next one holds it.
  std::get<std::unique_ptr<DataLock>>(*held).reset();
  auto next = acquire_data_lock(lock, {}, second);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DataLock>>(*next));
}
