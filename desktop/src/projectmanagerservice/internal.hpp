// Pieces shared by the files of this module only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "projectmanagerservice/projectmanagerservice.hpp"

namespace pellam::projectmanagerservice::internal {

// "http://" + address + ":60084" checked by the URI rules, then a plain
// HTTP/2 channel connected within kConnectLimit. Errors: the URI parser's
// text or "transport error".
std::expected<ProjectManagerServiceClient, std::string> connect_service(const std::string& address);

// Takes 1 from ACTIVE_SUBSCRIPTIONS unless it is 0; gives the count before.
std::size_t decrement_active();

struct SubscriptionArgs {
  ProjectManagerServiceClient client;
  std::shared_ptr<runtime::Receiver<proto::Event>> requests;
  std::shared_ptr<GrpcClient> state;
  runtime::BroadcastSender<std::string> notify;
  std::uint64_t id;
  std::shared_ptr<SubscriptionTask> task;
};
void run_subscription(SubscriptionArgs args);

}  // namespace pellam::projectmanagerservice::internal
