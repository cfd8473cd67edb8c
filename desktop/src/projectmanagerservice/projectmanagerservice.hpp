// The link to the sibling product's project-manager service: the process-wide
// client state, connect and disconnect, the one Subscribe stream, the
// dynamic-scan hand-over and the listener that turns the service's
// notifications into page events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "command/bodies.hpp"
#include "model/page_records.hpp"
#include "model/records.hpp"
#include "projectmanagerservice/proto.hpp"
#include "runtime/runtime.hpp"
#include "log/targets.hpp"

namespace grpc {
class Channel;
}

namespace pellam::projectmanagerservice {

inline constexpr std::string_view kLogTarget = log::targets::kProjectManager;
inline constexpr std::uint16_t kServicePort = 60084;
inline constexpr std::size_t kNotifyCapacity = 16;
inline constexpr std::size_t kRequestCapacity = 32;
// A received event is at most this long.
inline constexpr std::size_t kMaxEventBytes = 4 * 1024 * 1024;
// Bounds on waits that would otherwise hold a lock or a page call open: the
// connection attempt, room in a full request channel.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kSendLimit{10};
inline constexpr std::string_view kZeroProjectId = "00000000-0000-0000-0000-000000000000";

enum class SubscriptionState : std::uint8_t { Idle = 0, Starting = 1, Streaming = 2 };

// The connected service client; copies share one channel (one connection).
struct ProjectManagerServiceClient {
  std::shared_ptr<grpc::Channel> channel;
};

// The handle of a run_subscription task. Tasks are blocking functions, so
// an abort marks the task and cancels its live call; the task then ends
// without its end steps.
class SubscriptionTask {
 public:
  void abort();
  bool aborted() const;
  // Registers the live call's context; false when already aborted.
  bool attach(void* client_context);
  void detach();
  // Adds the task to ACTIVE_SUBSCRIPTIONS unless it was aborted; the count
  // after, or nothing. Done under the task's lock, so an abort either comes
  // first (and the task never counts) or finds the count to take back.
  std::optional<std::size_t> count_in();
  // Takes the task's own 1 away again, once; the count before, or nothing
  // when the task holds none.
  std::optional<std::size_t> count_out();
  void mark_done() { done_.cancel(); }
  // True when the task ended within the timeout.
  bool wait_done(runtime::Clock::duration timeout) const { return done_.wait_for(timeout); }

 private:
  mutable std::mutex mu_;
  bool aborted_ = false;
  bool counted_ = false;
  void* ctx_ = nullptr;  // grpc::ClientContext of the live call
  runtime::CancellationToken done_;
};

template <class T>
struct Guarded {
  mutable std::shared_mutex mu;
  T value{};
};

struct GrpcClient {
  Guarded<std::optional<ProjectManagerServiceClient>> client;
  runtime::BroadcastSender<std::string> notify_sender{kNotifyCapacity};
  Guarded<std::optional<runtime::Sender<proto::Event>>> request_sender;
  Guarded<std::shared_ptr<SubscriptionTask>> subscription_task;
  Guarded<SubscriptionState> subscription_state;
  std::mutex subscribe_lock;
  // The id of the subscription whose end steps may still run (0: none);
  // read and written under subscribe_lock only.
  std::uint64_t current_subscription = 0;
  Guarded<std::optional<std::string>> server_address;

  // A new client state; the first one made is kept in GRPC_CLIENT.
  static std::shared_ptr<GrpcClient> init();
};

// GRPC_CLIENT: the first GrpcClient::init's state. Stops the program when
// init has not run.
std::shared_ptr<GrpcClient> grpc_client();

struct ProjectEntry {
  std::optional<std::vector<model::Color>> colors;
  std::optional<model::ProjectData> project;
  std::int32_t action = 0;
};
struct ProjectTable {
  std::mutex mu;
  std::map<std::string, ProjectEntry> map;
};
// PROJECTS: the projects handed over for dynamic scans, by stripped id.
ProjectTable& projects();

// ACTIVE_SUBSCRIPTIONS and SUBSCRIPTION_COUNTER.
std::atomic<std::size_t>& active_subscriptions();
std::atomic<std::size_t>& subscription_counter();

// ---- commands
std::expected<void, std::string> connect_dynamic_scan(std::string address);
void disconnect_dynamic_scan();
model::DynamicScanResponse set_dynamic_scan_project(model::DynamicScanParams msg);
void register_projectmanager_commands(command::CommandBodies& bodies);

// ---- listener
void register_on_notify(GrpcClient& client, AppHandlePtr app);

// Cancels a live Subscribe call and waits a moment for its task (the
// application's run has ended).
void cancel_live_subscription();

// ---- helpers
std::string strip_parentheses(std::string_view id);
// One of the four UUID text forms (hyphenated, simple, braced, URN).
bool is_uuid_text(std::string_view text);
proto::Action action_from(std::int32_t value);

}  // namespace pellam::projectmanagerservice
