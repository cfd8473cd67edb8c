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
  // How long a wait for something the service does may take before the test
  // fails; only a broken link ever reaches it, a loaded machine must not.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

  // Starts the service on host:60084 and waits until it listens.
  explicit PmService(std::string host);
  // Starts it on a loopback address of its own (see random_host), trying
  // another address while the one picked is taken.
  PmService();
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
                std::chrono::milliseconds timeout = kPatience) const;
  bool wait_count(const std::string& ev, std::size_t n,
                  std::chrono::milliseconds timeout = kPatience) const;
  // The hex of every request message received, in order.
  std::vector<std::string> received_hex() const;

  const std::string& host() const { return host_; }

  // A random address in 127.0.0.0/8 outside 127.0.0.x: the port is fixed,
  // so tests running side by side (other build trees too) each need an
  // address of their own.
  static std::string random_host();

 private:
  // false when the service could not listen (it reported an error or ended).
  bool start();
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
