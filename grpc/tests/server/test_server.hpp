// A real gRPC server for tests, on 127.0.0.1 with TLS, that answers every
// method generically: it records each call's method, request metadata and
// raw request messages, and replies as scripted per method path (any status,
// raw reply messages or none, an optional delay before replying).
//
//   auto srv = pellam::cloud::testing::TestServer::start(chain_pem, key_pem);
//   srv->script("/cloud.HealthService/Ping", {.messages = {bytes}});
//   ... srv->host()  -> "localhost:<port>"
//   srv->calls()     -> what was received
// A method without a script answers OK with one empty message.
// Build reply bytes with the generated classes of pellam_cloud_proto.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace pellam::cloud::testing {

// Holds delayed replies until the test opens it, so a test can keep a call
// in flight for as long as a loaded machine needs to look at it.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // true once opened; false when the time ran out first.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Reply {
  std::vector<std::string> messages{std::string()};
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;
  // With a gate, the reply waits for the gate but no longer than the delay.
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
};

struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::vector<std::string> messages;
};

class TestServer {
 public:
  // port 0: any free port.
  static std::unique_ptr<TestServer> start(const std::string& cert_chain_pem, const std::string& key_pem, int port = 0);
  ~TestServer();
  int port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  void script(const std::string& method, Reply reply);
  // Replies computed from the received call (its metadata and messages);
  // takes precedence over a script for the same method. An empty handler
  // removes the method's handler.
  using Handler = std::function<Reply(const RecordedCall&)>;
  void handle(const std::string& method, Handler handler);
  std::vector<RecordedCall> calls() const;
  // Ends the server within a bound: delayed replies go out at once, calls
  // still open after a few seconds are cancelled. Idempotent.
  void stop();

  // internal
  Reply reply_for(const std::string& method) const;
  Reply reply_for(const RecordedCall& call, Reply scripted) const;
  void record(RecordedCall c);
  // Waits out a reply's delay (or its gate); ends early once stop() began.
  void wait_delay(const Reply& reply);

 private:
  TestServer() = default;
  struct Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  Gate stopping_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> scripts_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedCall> calls_;
};

std::string read_file(const std::string& path);

}  // namespace pellam::cloud::testing
