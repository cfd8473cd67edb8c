/*
 * Runs the service as a child process with one pipe to its stdin and one from its stdout. A reader
 * thread splits the output into lines of JSON, stores each as a report and wakes the waiters;
 * commands are lines of JSON written the other way and confirmed by an "ok" report. The mutex
 * guards the reports, the count of confirmations and the end-of-output flag, which the reader
 * shares with the calling threads. Starting ends only when the service says that it listens or
 * that it cannot, and stopping closes its stdin first and joins the reader before the output is
 * closed.
 */
#include "pm_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace pellam::test_support {

PmService::PmService(std::string host) : host_(std::move(host)) {
  if (!start()) throw std::runtime_error("the test service did not start on " + host_);
}

PmService::PmService() {
  // Only a service that could not listen leads to another address; a failed spawn or a silent
  // service throws out of start() and ends the tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    host_ = random_host();
    if (start()) return;
  }
  throw std::runtime_error("the test service found no free loopback address");
}

std::string PmService::random_host() {
  static std::mt19937 gen{std::random_device{}()};
  // The generator is shared by all callers in the process and is not thread-safe by itself.
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int> second(1, 254), third(0, 255), fourth(1, 254);
  return "127." + std::to_string(second(gen)) + "." + std::to_string(third(gen)) + "." + std::to_string(fourth(gen));
}

bool PmService::start() {
  {
    // start() may run again on the same object for the next address, so the error report and end
    // flag of the try before must not be taken for this one's.
    std::lock_guard lk(mu_);
    reports_.clear();
    acks_ = 0;
    eof_ = false;
  }
  int in[2], out[2];
  // Close-on-exec keeps the test's pipe ends out of the child; if it held the write end of its own
  // stdin, that would never close. The copies made by dup2 for 0 and 1 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/projectmanagerservice/service/service.js";
  const std::string proto = std::string(PELLAM_SOURCE_DIR) + "/desktop/proto";
  // The service must never be reached through a proxy either.
  std::vector<std::string> env{"NODE_PATH=" + std::string(PELLAM_BINARY_DIR) + "/pm-service/node_modules"};
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("NODE_PATH=") && !v.starts_with("http_proxy=") && !v.starts_with("https_proxy="))
      env.emplace_back(v);
  }
  // These point into the strings of env, which must not change from here until the spawn.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string node = PELLAM_NODE, host = host_, port = "60084", arg_host = "--host", arg_port = "--port",
              arg_proto = "--proto";
  char* argv[] = {node.data(), const_cast<char*>(script.c_str()), arg_host.data(), host.data(), arg_port.data(),
                  port.data(), arg_proto.data(), const_cast<char*>(proto.c_str()), nullptr};
  // posix_spawn rather than fork: the test process runs gRPC's threads, and
  // a forked child of a threaded process may not even allocate before exec.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, node.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    throw std::runtime_error("node did not start");
  }
  pid_ = pid;
  // The child has its own copies. With out[1] still open here, the reader would never see the end
  // of the output.
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
  // Node's start-up on a loaded machine takes what it takes: wait for the
  // service's own word, listening or not.
  bool listening = false, answered = false;
  {
    std::unique_lock lk(mu_);
    answered = cv_.wait_for(lk, kPatience, [&] {
      for (const auto& r : reports_) {
        const auto ev = r.value("ev", "");
        if (ev == "listening") listening = true;
        if (ev == "listening" || ev == "error") return true;
      }
      return eof_;
    });
  }
  // Child and reader must be gone before another try or a throw: no destructor runs for an object
  // whose constructor throws, and destroying a joinable thread ends the process.
  if (!listening) stop();
  if (!answered) throw std::runtime_error("the test service said nothing on " + host_);
  return listening;
}

PmService::~PmService() { stop(); }

void PmService::stop() {
  if (pid_ < 0 && !reader_.joinable()) return;
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;  // the service ends when its stdin closes
  int status = 0;
  // Up to 50 waits of 100 ms, about 5 seconds, before the child is killed.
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
    pid_ = -1;
  }
  // The reader uses out_fd_ until read() reports the end, so it is joined before the descriptor is
  // closed.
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
    // A read may end in mid-line or hold several lines; an unfinished rest stays in buf for the
    // next read.
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      auto line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // Parsing without exceptions: output that is not JSON is skipped.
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
    // Read before the write, or a quick confirmation could be counted already and then waited for
    // in vain. Confirmations are counted, not matched to commands, so commands must be sent one at
    // a time.
    before = acks_;
  }
  const std::string line = cmd.dump() + "\n";
  if (write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the test service's stdin is closed");
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, kPatience, [&] { return acks_ > before || eof_; }))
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
  // pred runs with the mutex held, so it must work on the reports it is given; calling count() or
  // reports() from it would deadlock.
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
