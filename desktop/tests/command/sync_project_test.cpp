// sync_project feeds ProjectSyncQueue: "Ok" once queued, a wait while 100
// messages are queued, "Err" once the download task is gone.
#include "command/project_sync_queue.hpp"
#include "harness.hpp"

namespace pellam::command::test {
namespace {

class SyncProject : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [queue, rx] = make_project_sync_queue();
    receiver = std::move(rx);
    app->manage(std::make_shared<ProjectSyncQueue>(std::move(queue)));
    set_command_bodies(CommandBodies{});
  }
  std::shared_ptr<RecordingReply> send(std::string id) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_TRUE(dispatch_command(Invocation{"sync_project", json{{"msg", auth_msg_json(id)}}, reply, app}));
    return reply;
  }
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  ProjectSyncReceiver receiver;
};

TEST_F(SyncProject, WaitsAtOneHundredQueuedMessagesAndKeepsTheirOrder) {
  for (int i = 0; i < 100; ++i) {
    auto r = send(std::to_string(i))->wait();
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->text, "\"Ok\"");
  }
  auto blocked = send("100");
  // The 101st call stays open while the queue is full.
  EXPECT_FALSE(blocked->wait(std::chrono::milliseconds(300)));
  auto first = receiver.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->project.id, "0");
  EXPECT_EQ(first->token, "tok");
  auto r = blocked->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "\"Ok\"");
  for (int i = 1; i <= 100; ++i) {
    auto m = receiver.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->project.id, std::to_string(i));
  }
}

TEST_F(SyncProject, ErrWhenTheDownloadTaskIsGone) {
  // Fill the queue so one call waits, then drop the receiver: the waiting
  // call and later ones fail with "Err".
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(send(std::to_string(i))->wait());
  auto waiting = send("w");
  EXPECT_FALSE(waiting->wait(std::chrono::milliseconds(100)));
  receiver.close();
  for (auto reply : {waiting, send("late")}) {
    auto r = reply->wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->text, "\"Err\"");
  }
}

TEST_F(SyncProject, ArgumentErrorQueuesNothing) {
  auto reply = std::make_shared<RecordingReply>();
  ASSERT_TRUE(dispatch_command(Invocation{"sync_project", json{{"msg", {{"token", "t"}}}}, reply, app}));
  auto r = reply->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->text), "invalid args `msg` for command `sync_project`: missing field `project`");
  EXPECT_FALSE(receiver.try_recv());
}

}  // namespace
}  // namespace pellam::command::test
