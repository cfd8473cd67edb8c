// Helpers of the browsing tests and benchmark: the check that the process
// runs in its own network namespace (netns_run.sh), and the python-zeroconf
// responder in the other namespace.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace pellam::test_support {

using nlohmann::json;

// Stops the process unless it runs in a namespace of its own.
inline void require_private_namespace() {
  const char* veth = std::getenv("PELLAM_MDNS_TEST_IFACE");
  if (veth == nullptr || std::getenv("PELLAM_MDNS_RESPONDER_NETNS") == nullptr) {
    std::fprintf(stderr, "browsing tests run only through netns_run.sh\n");
    std::abort();
  }
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) std::abort();
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
    std::string name = i->if_name;
    if (name != "lo" && name != veth) {
      std::fprintf(stderr, "interface %s in the test's namespace: refusing to browse\n", name.c_str());
      std::abort();
    }
  }
  if_freenameindex(list);
}

// The responder in the other namespace; stopped when destroyed.
class Responder {
 public:
  explicit Responder(json plan) {
    plan["addr"] = std::getenv("PELLAM_MDNS_RESPONDER_ADDR");
    plan_path_ = dir_.path / "plan.json";
    std::ofstream(plan_path_) << plan.dump();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::string script = std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/scanners/responder.py";
      execlp("ip", "ip", "netns", "exec", std::getenv("PELLAM_MDNS_RESPONDER_NETNS"), "/usr/bin/python3",
             script.c_str(), plan_path_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    char line[64] = {};
    ready_ = std::fgets(line, sizeof line, stdout_) != nullptr && std::string(line) == "ready\n";
  }
  ~Responder() {
    close(stdin_);
    int status = 0;
    if (waitpid(pid_, &status, 0) < 0) kill(pid_, SIGKILL);
    std::fclose(stdout_);
  }
  bool ready() const { return ready_; }

 private:
  test_support::TempDir dir_{"pellam-mdns"};
  std::filesystem::path plan_path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  bool ready_ = false;
};

}  // namespace pellam::test_support
