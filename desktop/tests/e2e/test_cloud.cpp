// The test build's cloud for the page's end-to-end tests: the real gRPC test
// server on the fixed test endpoint (127.0.0.1:47443, test PKI). Health
// answers up; project creation succeeds or, with --refuse-create, fails.
//   test_cloud [--refuse-create]    prints "ready" once listening, runs until
//                                   standard input closes
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "cloud.pb.h"
#include "test_server.hpp"

using pellam::cloud::testing::Reply;
using pellam::cloud::testing::TestServer;

int main(int argc, char** argv) {
  bool refuse = argc > 1 && std::string(argv[1]) == "--refuse-create";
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
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  srv->stop();
  return 0;
}
