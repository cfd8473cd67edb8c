// Test fixtures shared by the diagnostic and start-up tests: temp folders,
// TCP listeners and an `openssl s_server` on 127.0.0.1 with OS-chosen ports.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/listener.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pellam::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string temp_prefix = "pellam-check";

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir(temp_prefix) {}
};

using test_support::write_script;

using test_support::Listener;

inline uint16_t closed_port() {
  Listener l;
  return l.port;  // closed again when l goes away
}

// `openssl s_server` on 127.0.0.1:0 with the given certificate.
struct TlsServer {
  pid_t pid = -1;
  int in_w = -1;
  uint16_t port = 0;
  TlsServer(const fs::path& cert, const fs::path& key) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::string c = cert.string(), k = key.string();
    std::vector<const char*> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", c.c_str(),
                                  "-key", k.c_str(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "openssl", &fa, nullptr, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_w = in[1];
    std::string seen;
    char ch;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    pollfd pfd{out[0], POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline && poll(&pfd, 1, 1000) >= 0) {
      if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
      if (read(out[0], &ch, 1) != 1) break;
      seen += ch;
      std::smatch m;
      if (ch == '\n' && std::regex_search(seen, m, std::regex("ACCEPT 127\\.0\\.0\\.1:(\\d+)"))) {
        port = static_cast<uint16_t>(std::stoi(m[1]));
        break;
      }
    }
    close(out[0]);  // the server may write on; it gets EPIPE, which is fine for a test
  }
  ~TlsServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(in_w);
  }
};

// A self-signed certificate (its own anchor) for the given subjectAltName.
inline void make_cert(const fs::path& dir, const std::string& name, const std::string& san) {
  auto r = pellam::platform::run_captured(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string(), "-days", "2", "-subj",
       "/CN=pellam-test", "-addext", "subjectAltName=" + san},
      30s);
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
}

}  // namespace pellam::testing
