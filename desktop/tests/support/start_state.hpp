// What a program we start finds before it runs anything: its nice value and
// which signals it ignores or blocks. A /bin/sh stand-in begins with
// record_start_state, then goes on as the stand-in it wraps.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/files.hpp"

namespace pellam::test_support {

// The first lines of the stand-in: shell built-ins only, reading the
// shell's own /proc entries, written to `record` in one rename.
inline std::string record_start_state(const std::filesystem::path& record) {
  const std::string tmp = shell_quote(record.string() + ".tmp");
  return "nice_of() { set -- $1; echo \"nice ${19}\"; echo \"policy ${41}\"; }\n"  // a function: the script's own arguments stay
         "read -r stat < /proc/$$/stat\n"
         "{ nice_of \"$stat\"\n"
         "  while read -r key value; do case $key in SigIgn:|SigBlk:) echo \"$key $value\";; esac; done "
         "< /proc/$$/status\n"
         "} > " + tmp + "\n"
         "mv " + tmp + " " + shell_quote(record.string()) + "\n";
}

struct StartState {
  int nice = -100;
  int policy = -1;  // SCHED_OTHER is 0
  std::string sig_ign, sig_blk;
};

// Waits for the record (a loaded machine may take long to start a shell).
inline std::optional<StartState> read_start_state(const std::filesystem::path& record,
                                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(record)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  StartState s;
  std::istringstream in(read_file(record));
  for (std::string key, value; in >> key >> value;) {
    if (key == "nice") s.nice = std::stoi(value);
    if (key == "policy") s.policy = std::stoi(value);
    if (key == "SigIgn:") s.sig_ign = value;
    if (key == "SigBlk:") s.sig_blk = value;
  }
  return s;
}

// The nice value of the program (its main thread).
inline int program_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())); }

// Runs f as the program runs a task: on a worker of the runtime, with
// SIGPIPE ignored as the program ignores it, and with SIGUSR2 blocked on
// that worker as a library may leave a thread. Waits for f.
inline void run_as_a_task(std::function<void()> f) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  std::promise<void> done;
  auto ended = done.get_future();
  const bool spawned = runtime::spawn([&] {
    sigset_t usr2, before;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &before);
    f();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    done.set_value();
  });
  if (spawned) ended.wait();
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace pellam::test_support
