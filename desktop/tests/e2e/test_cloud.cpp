// The test build's cloud for the page's end-to-end tests: the real gRPC test
// server on the fixed test endpoint (127.0.0.1:47443, test PKI). Health
// answers up; project creation succeeds or, with --refuse-create, fails.
// With --storage, the storage calls hand out presigned URLs of the storage
// stand-in at <base-url>, and a download listing names every file in <dir>.
//   test_cloud [--refuse-create] [--storage <base-url> <dir>]
// prints "ready" once listening and runs until standard input closes. The
// input line "calls" prints what was received so far, one JSON object per
// call ({"method", "request"} with the request's members), then "end".
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/calls.hpp"
#include "cloud.pb.h"
#include "cloud_storage.pb.h"
#include "test_server.hpp"

using pellam::cloud::testing::RecordedCall;
using pellam::cloud::testing::Reply;
using pellam::cloud::testing::TestServer;
using nlohmann::json;
namespace path = pellam::cloud::path;

namespace {

template <class M>
std::string bytes_of(const M& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

template <class Names>
json list_of(const Names& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

// The members the tests look at, per method; other requests show as {}.
json request_of(const RecordedCall& c) {
  json r = json::object();
  if (c.messages.empty()) return r;
  const std::string& m = c.messages.front();
  if (c.method == path::kAddProjectFiles) {
    ::cloud::ProjectFilesRequest q;
    q.ParseFromString(m);
    r = {{"project_id", q.project_id()}, {"state", q.state()}, {"filenames", list_of(q.filenames())}};
  } else if (c.method == path::kFilesExistInProject) {
    ::cloud::FilesExistRequest q;
    q.ParseFromString(m);
    r = {{"project_id", q.project_id()}, {"filenames", list_of(q.filenames())}};
  } else if (c.method == path::kGenerateUploadUrl) {
    ::cloud::storage::UploadUrlRequest q;
    q.ParseFromString(m);
    r = {{"key", q.key()}, {"sha256", q.sha256()}};
  } else if (c.method == path::kGenerateDownloadUrl) {
    ::cloud::storage::DownloadUrlRequest q;
    q.ParseFromString(m);
    r = {{"prefix", q.prefix()}};
  }
  return r;
}

void serve_storage(TestServer& srv, const std::string& base, const std::filesystem::path& dir) {
  // The stand-in stores an object under the key's last part.
  srv.handle(path::kGenerateUploadUrl, [base](const RecordedCall& c) {
    ::cloud::storage::UploadUrlRequest q;
    q.ParseFromString(c.messages.at(0));
    ::cloud::storage::PresignedUrl url;
    url.set_url(base + "/" + q.key().substr(q.key().rfind('/') + 1) + "?X-Amz-Signature=good");
    return Reply{.messages = {bytes_of(url)}};
  });
  srv.handle(path::kGenerateDownloadUrl, [base, dir](const RecordedCall&) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    ::cloud::storage::DownloadResponse list;
    for (const auto& n : names) list.add_resp()->set_url(base + "/" + n + "?X-Amz-Signature=good");
    return Reply{.messages = {bytes_of(list)}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool refuse = false;
  std::string storage_base;
  std::filesystem::path storage_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--refuse-create") {
      refuse = true;
    } else if (a == "--storage" && i + 2 < argc) {
      storage_base = argv[++i];
      storage_dir = argv[++i];
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  const std::string pki = PELLAM_TEST_PKI_DIR;
  auto srv = TestServer::start(pellam::cloud::testing::read_file(pki + "/leaf-chain.pem"),
                               pellam::cloud::testing::read_file(pki + "/leaf.key"), 47443);
  if (!srv) {
    std::cerr << "cannot listen on 127.0.0.1:47443\n";
    return 1;
  }
  ::cloud::PingResponse up;
  up.set_status(true);
  srv->script("/cloud.HealthService/Ping", Reply{.messages = {up.SerializeAsString()}});
  if (refuse) {
    srv->script("/cloud.ProjectService/Create",
                Reply{.messages = {}, .code = grpc::StatusCode::INVALID_ARGUMENT,
                      .status_message = "case number already taken"});
  } else {
    ::cloud::Uuid id;
    id.set_value("srv-1");
    srv->script("/cloud.ProjectService/Create", Reply{.messages = {id.SerializeAsString()}});
  }
  if (!storage_base.empty()) serve_storage(*srv, storage_base, storage_dir);
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "calls") continue;
    for (const auto& c : srv->calls())
      std::cout << json{{"method", c.method}, {"request", request_of(c)}}.dump() << "\n";
    std::cout << "end" << std::endl;
  }
  srv->stop();
  return 0;
}
