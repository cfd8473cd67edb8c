#include "pm_service.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace pellam::test_support {

PmService::PmService(std::string host) : host_(std::move(host)) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/projectmanagerservice/service/service.js";
  const std::string proto = std::string(PELLAM_SOURCE_DIR) + "/desktop/proto";
  const std::string node_path = std::string(PELLAM_BINARY_DIR) + "/pm-service/node_modules";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    setenv("NODE_PATH", node_path.c_str(), 1);
    // The service must never be reached through a proxy either.
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    execlp("node", "node", script.c_str(), "--host", host_.c_str(), "--port", "60084", "--proto", proto.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
  if (!wait_count("listening", 1, std::chrono::seconds(60))) {
    stop();
    throw std::runtime_error("the test service did not start on " + host_);
  }
}

PmService::~PmService() { stop(); }

void PmService::stop() {
  if (pid_ < 0 && !reader_.joinable()) return;
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;  // the service ends when its stdin closes
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    usleep(100 * 1000);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

void PmService::read_loop() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      auto line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard lk(mu_);
      if (j.value("ev", "") == "ok") ++acks_;
      reports_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

void PmService::command(const nlohmann::json& cmd) {
  std::size_t before;
  {
    std::lock_guard lk(mu_);
    before = acks_;
  }
  const std::string line = cmd.dump() + "\n";
  if (write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the test service's stdin is closed");
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return acks_ > before || eof_; }))
    throw std::runtime_error("the test service did not acknowledge " + cmd.dump());
}

PmService::Reports PmService::reports() const {
  std::lock_guard lk(mu_);
  return reports_;
}

std::size_t PmService::count(const std::string& ev) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : reports_) n += r.value("ev", "") == ev;
  return n;
}

bool PmService::wait_for(const std::function<bool(const Reports&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(reports_); });
}

bool PmService::wait_count(const std::string& ev, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const Reports& rs) {
        std::size_t k = 0;
        for (const auto& r : rs) k += r.value("ev", "") == ev;
        return k >= n;
      },
      timeout);
}

std::vector<std::string> PmService::received_hex() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : reports_)
    if (r.value("ev", "") == "recv") out.push_back(r.value("hex", ""));
  return out;
}

}  // namespace pellam::test_support
