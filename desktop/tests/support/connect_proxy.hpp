// The recording CONNECT proxy stand-in (connect_proxy.py beside this file)
// and the proxy variables of this test process, both undone with their
// objects. The variables are only ever set in the test process itself.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"

namespace pellam::test_support {

class ConnectProxy {
 public:
  // refuse: the status every CONNECT is answered with instead of a tunnel.
  explicit ConnectProxy(std::optional<int> refuse = std::nullopt)
      : server_(std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/support/connect_proxy.py", args(refuse)) {}
  int port() const { return server_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Every request line so far, each followed by its Proxy-Authorization
  // line when it had one.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(record_)) return out;
    const std::string text = read_file(record_);
    std::size_t s = 0;
    for (auto e = text.find('\n'); e != std::string::npos; s = e + 1, e = text.find('\n', s))
      out.push_back(text.substr(s, e - s));
    return out;
  }

 private:
  std::vector<std::string> args(std::optional<int> refuse) const {
    std::vector<std::string> a{record_.string()};
    if (refuse) a.push_back("refuse=" + std::to_string(*refuse));
    return a;
  }
  TempDir dir_{"pellam-proxy"};
  std::filesystem::path record_ = dir_.path / "requests.txt";
  ScriptServer server_;
};

// Sets exactly the given proxy variables (every other one unset) and puts
// the earlier values back.
class ProxyEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::string>>;
  ProxyEnv(std::initializer_list<Vars::value_type> vars) : ProxyEnv(Vars(vars)) {}
  explicit ProxyEnv(const Vars& vars) {
    for (const char* n : kNames) {
      const char* v = ::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    for (auto& [n, v] : vars) ::setenv(n.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* n : kNames) ::unsetenv(n);
    for (auto& [n, v] : saved_)
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                           "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY",
                                           "grpc_proxy",  "no_grpc_proxy"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One row per way a lab sets its proxy, with whether an https peer on
// `peer_host` is reached through the proxy; every client must agree on it.
struct ProxyRow {
  std::string what;
  ProxyEnv::Vars vars;
  bool proxied;
  std::optional<std::string> authorization;  // the Proxy-Authorization line expected
};
inline std::vector<ProxyRow> proxy_rows(const ConnectProxy& proxy, const std::string& peer_host) {
  const std::string url = "http://" + proxy.address();
  return {
      {"https_proxy", {{"https_proxy", url}}, true, std::nullopt},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", url}}, true, std::nullopt},
      {"ALL_PROXY", {{"ALL_PROXY", url}}, true, std::nullopt},
      {"http_proxy", {{"http_proxy", url}}, false, std::nullopt},
      {"https_proxy + NO_PROXY", {{"https_proxy", url}, {"NO_PROXY", peer_host}}, false, std::nullopt},
      {"https_proxy=user:pw@host:port", {{"https_proxy", "user:pw@" + proxy.address()}}, true,
       "Proxy-Authorization: Basic dXNlcjpwdw=="},
      // Set but empty is unset, as for curl.
      {"https_proxy empty, HTTPS_PROXY", {{"https_proxy", ""}, {"HTTPS_PROXY", url}}, true, std::nullopt},
      {"no_proxy empty, NO_PROXY", {{"https_proxy", url}, {"no_proxy", ""}, {"NO_PROXY", peer_host}}, false,
       std::nullopt},
      // curl reads one slash after the scheme as two.
      {"https_proxy=http:/host:port", {{"https_proxy", "http:/" + proxy.address()}}, true, std::nullopt},
  };
}

}  // namespace pellam::test_support
