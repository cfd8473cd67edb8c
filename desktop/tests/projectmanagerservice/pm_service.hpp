// The stand-in project-manager service (service/service.js on node's own
// gRPC stack) as a child process: commands go to its stdin, its reports are
// collected from its stdout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellam::test_support {

class PmService {
 public:
  using Reports = std::vector<nlohmann::json>;

  // Starts the service on host:60084 and waits until it listens.
  explicit PmService(std::string host);
  ~PmService();
  PmService(const PmService&) = delete;

  // Sends one command and waits for its acknowledgement.
  void command(const nlohmann::json& cmd);
  // Shortcuts of command().
  void push(const nlohmann::json& event) { command({{"cmd", "push"}, {"event", event}}); }
  void push_hex(const std::string& hex) { command({{"cmd", "push"}, {"hex", hex}}); }

  Reports reports() const;
  // How many reports of this kind arrived.
  std::size_t count(const std::string& ev) const;
  // Waits until pred holds on the reports; false on timeout.
  bool wait_for(const std::function<bool(const Reports&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_count(const std::string& ev, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The hex of every request message received, in order.
  std::vector<std::string> received_hex() const;

  const std::string& host() const { return host_; }

 private:
  void read_loop();
  void stop();
  std::string host_;
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Reports reports_;
  std::size_t acks_ = 0;
  bool eof_ = false;
};

}  // namespace pellam::test_support
