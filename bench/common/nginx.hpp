// nginx started by a benchmark: 127.0.0.1 on a free port, root on the
// caller's (RAM-backed) folder, PUT through its dav module, and like the
// storage stand-in of the tests a 403 unless the query holds
// X-Amz-Signature=good. Also the cloud test server's PKI and message bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_server.hpp"

namespace pellam::bench {

namespace fs = std::filesystem;

// Asks the kernel for an unused loopback port: sin_port stays 0 in the bind, and getsockname then
// reads back the number that was picked. Gives -1 when either call fails.
inline int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  ::close(s);
  // The socket is closed by now so that nginx can bind the port itself. From here it is only a
  // number that nothing reserves, so use it at once. It is in network byte order until ntohs.
  return ntohs(a.sin_port);
}

// True when a TCP connection to the loopback port is accepted. No request is sent, so this shows
// that something listens, not how it answers.
inline bool can_connect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// nginx in the foreground on a free port, serving `root` and taking PUTs
// into it; like the storage stand-in it answers 403 unless the query holds
// X-Amz-Signature=good.
class Nginx {
 public:
  // Writes a configuration under `dir`, starts nginx on it and waits for the port to open. A
  // failed start raises nothing here, so callers ask up() before using the server.
  Nginx(const fs::path& dir, const fs::path& root) {
    port_ = free_port();
    const fs::path conf = dir / "nginx.conf";
    // The configuration points nginx's temporary paths here instead of at the system's folders.
    // nginx doesn't create missing parent folders, so `dir/tmp` has to exist first.
    for (const char* t : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(dir / "tmp" / t);
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before the fork. Body size 0 lifts nginx's upload limit. The map matches the
    // signature as a whole parameter: `a=1&X-Amz-Signature=good` gives 1, while
    // `X-Amz-Signature=goodx` gives 0 and so a 403.
    std::ofstream(conf) << "worker_processes 1;\n"
                        << "pid " << (dir / "nginx.pid").native() << ";\n"
                        << "error_log " << (dir / "error.log").native() << " warn;\n"
                        << "events { worker_connections 1024; }\n"
                        << "http {\n"
                        << "  access_log off;\n"
                        << "  sendfile on;\n"
                        << "  client_max_body_size 0;\n"
                        << "  client_body_buffer_size 1m;\n"
                        << "  client_body_temp_path " << (dir / "tmp/body").native() << ";\n"
                        << "  proxy_temp_path " << (dir / "tmp/proxy").native() << ";\n"
                        << "  fastcgi_temp_path " << (dir / "tmp/fastcgi").native() << ";\n"
                        << "  uwsgi_temp_path " << (dir / "tmp/uwsgi").native() << ";\n"
                        << "  scgi_temp_path " << (dir / "tmp/scgi").native() << ";\n"
                        << "  map $args $pellam_signed { default 0; \"~(^|&)X-Amz-Signature=good(&|$)\" 1; }\n"
                        << "  server {\n"
                        << "    listen 127.0.0.1:" << port_ << ";\n"
                        << "    root " << root.native() << ";\n"
                        << "    location / {\n"
                        << "      if ($pellam_signed = 0) { return 403; }\n"
                        << "      dav_methods PUT;\n"
                        << "      create_full_put_path on;\n"
                        << "    }\n"
                        << "  }\n"
                        << "}\n";
    pid_ = ::fork();
    // With daemon and master process off, nginx keeps the pid of this child, which is what the
    // destructor signals. If exec fails, _exit ends the child without running the benchmark's own
    // exit handlers.
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-e", (dir / "error.log").c_str(), "-c", conf.c_str(),
              "-g", "daemon off; master_process off;", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls up to 200 times with 20 ms between tries, so about 4 s at most, and goes on as soon as
    // a connection succeeds.
    for (int i = 0; i < 200 && !can_connect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Waits after the signal so that no zombie is left and nginx has stopped using its folders by
  // the time the caller removes them.
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool up() const { return can_connect(port_); }
  std::string url(const std::string& path, bool signed_ok = true) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path + "?X-Amz-Signature=" + (signed_ok ? "good" : "bad");
  }

 private:
  int port_ = -1;
  pid_t pid_ = -1;
};

inline std::string pki(const std::string& f) {
  return cloud::testing::read_file(std::string(PELLAM_TEST_PKI_DIR) + "/" + f);
}

// Serialized form of a protobuf message, held in a string as raw bytes that may include NULs, so
// take its length from size().
template <class M>
std::string bytes_of(const M& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

}  // namespace pellam::bench
