/*
 * Keeps one process-wide link to a gRPC service and queues project hand-overs on it. A hand-over
 * goes from set_dynamic_scan_project through ensure_client and ensure_subscription into a bounded
 * channel, whose receiving end belongs to the run_subscription task; build_event updates the
 * shared project table on the way. GrpcClient::init must run before connecting, disconnecting or
 * handing over, since grpc_client stops the program otherwise. Starting a subscription and
 * disconnecting both hold subscribe_lock, so the id, task, state and sender change as one step.
 */
#include <grpcpp/grpcpp.h>

#include "cloud/calls.hpp"
#include "cloud/channel.hpp"
#include "cloud/raw.hpp"
#include "log/log.hpp"
#include "projectmanagerservice/internal.hpp"
#include "runtime/fatal.hpp"

namespace pellam::projectmanagerservice {

namespace {

// Set once, never destroyed: tasks may still hold it while the process ends.
std::once_flag g_client_once;
std::shared_ptr<GrpcClient>* g_client = nullptr;

bool active(SubscriptionState s) { return s == SubscriptionState::Starting || s == SubscriptionState::Streaming; }

// Gives a copy made under the shared lock, so the caller can block or call out afterwards without
// holding it. The copy may be out of date by then.
template <class T>
T read(const Guarded<T>& g) {
  std::shared_lock lk(g.mu);
  return g.value;
}
template <class T, class V>
void store(Guarded<T>& g, V&& v) {
  std::unique_lock lk(g.mu);
  g.value = std::forward<V>(v);
}
// Leaves a default value behind and hands the old one out, so that only one of two concurrent
// callers gets a held task, sender or client.
template <class T>
T take(Guarded<T>& g) {
  std::unique_lock lk(g.mu);
  return std::exchange(g.value, T{});
}

// Reuses the stored client if there is one, otherwise dials the configured address and stores the
// result. A failed attempt stores nothing, so the next call dials again.
std::expected<ProjectManagerServiceClient, std::string> ensure_client(GrpcClient& gc) {
  if (auto c = read(gc.client)) return *c;
  auto address = read(gc.server_address);
  if (!address || address->empty()) return std::unexpected(std::string("No server address configured"));
  auto client = internal::connect_service(*address);
  if (!client) return std::unexpected(client.error());
  store(gc.client, *client);
  return *client;
}

// Makes sure one subscription is starting or streaming. The state is tested once without
// subscribe_lock for the common case and again under it, because another caller may have started
// one while this call waited for the lock.
void ensure_subscription(const std::shared_ptr<GrpcClient>& gc, ProjectManagerServiceClient client) {
  if (active(read(gc->subscription_state))) {
    log::info(kLogTarget, "✅ Subscription already active (fast-path)");
    return;
  }
  std::lock_guard sub(gc->subscribe_lock);
  if (active(read(gc->subscription_state))) {
    log::info(kLogTarget, "✅ Subscription already active (under-lock)");
    return;
  }
  // State, sender and id are set before the task is spawned, so the task finds them in place
  // however soon it runs.
  store(gc->subscription_state, SubscriptionState::Starting);
  auto [tx, rx] = runtime::bounded_channel<proto::Event>(kRequestCapacity);
  store(gc->request_sender, std::optional<runtime::Sender<proto::Event>>(tx));
  // fetch_add gives the old value, so the first id is 1 and 0 stays free to mean that there is no
  // current subscription.
  const std::uint64_t id = subscription_counter().fetch_add(1) + 1;
  gc->current_subscription = id;
  auto task = std::make_shared<SubscriptionTask>();
  internal::SubscriptionArgs args{client, std::make_shared<runtime::Receiver<proto::Event>>(std::move(rx)), gc,
                                  gc->notify_sender, id, task};
  runtime::spawn([args = std::move(args)]() mutable { internal::run_subscription(std::move(args)); });
  // The older handle is dropped, not aborted.
  store(gc->subscription_task, task);
}

// Turns a page call into the event to send and brings the project table into line with it. Colors
// without a request become a ColorsEvent and leave the table alone; in all other cases a Request
// is built, with the zero id standing in for a missing project.
proto::Event build_event(model::DynamicScanParams msg) {
  log::debug(kLogTarget, "Making request: {}", model::fmt_dynamic_scan_params(msg));
  if (!msg.request && msg.colors_event) {
    proto::ColorsEvent colors;
    for (const auto& c : msg.colors_event->colors) colors.colors.push_back({c.name, c.hex, c.used});
    return proto::Event{std::move(colors)};
  }
  proto::Action action = proto::Action::NotSpecified;
  model::ProjectData project{std::string(kZeroProjectId), "", ""};
  if (msg.request) {
    action = action_from(msg.request->action);
    if (msg.request->project) project = *msg.request->project;
  }
  log::debug(kLogTarget, "Making request: {}, {}", proto::action_name(action), model::fmt_project_data(project));

  std::optional<proto::Project> to_send;
  {
    // The table is changed before the event is queued, so a notification that answers the event
    // can already find its entry.
    auto& table = projects();
    std::lock_guard lk(table.mu);
    const std::string id = project.id;
    switch (action) {
      case proto::Action::Add: {
        // An id of "(abc)" is stored and sent as "abc". The entry keeps the project as it was
        // given, with the parentheses still in its id.
        const std::string key = strip_parentheses(id);
        ProjectEntry entry;
        if (msg.colors_event) entry.colors = msg.colors_event->colors;
        if (msg.request) {
          entry.project = msg.request->project;
          entry.action = msg.request->action;
        }
        table.map.insert_or_assign(key, std::move(entry));
        to_send = proto::Project{key, project.name, project.color};
        break;
      }
      case proto::Action::Remove: {
        const std::string key = strip_parentheses(id);
        table.map.erase(key);
        to_send = proto::Project{key, project.name, project.color};
        break;
      }
      // A reset concerns all projects, so to_send stays empty and the request carries only the
      // action.
      case proto::Action::Reset:
        table.map.clear();
        break;
      // Other actions, including values action_from did not know, leave the table alone and send
      // the id unstripped.
      default:
        to_send = proto::Project{project.id, project.name, project.color};
        break;
    }
  }
  return proto::Event{proto::Request{static_cast<std::int32_t>(action), std::move(to_send)}};
}

}  // namespace

// ---------------------------------------------------------------------------

void SubscriptionTask::abort() {
  // The flag and the context share one lock: an abort before attach makes attach refuse, and an
  // abort after it finds the context to cancel.
  std::lock_guard lk(mu_);
  aborted_ = true;
  if (ctx_) static_cast<grpc::ClientContext*>(ctx_)->TryCancel();
}
bool SubscriptionTask::aborted() const {
  std::lock_guard lk(mu_);
  return aborted_;
}
bool SubscriptionTask::attach(void* client_context) {
  std::lock_guard lk(mu_);
  if (aborted_) return false;
  ctx_ = client_context;
  return true;
}
void SubscriptionTask::detach() {
  // Must run before the context is destroyed, because abort uses the raw pointer for as long as it
  // is set.
  std::lock_guard lk(mu_);
  ctx_ = nullptr;
}
std::optional<std::size_t> SubscriptionTask::count_in() {
  std::lock_guard lk(mu_);
  if (aborted_) return std::nullopt;
  counted_ = true;
  return active_subscriptions().fetch_add(1) + 1;
}
std::optional<std::size_t> SubscriptionTask::count_out() {
  std::lock_guard lk(mu_);
  // The exchange clears the mark in the same step as testing it, so a second call cannot take
  // another 1 from the total.
  if (!std::exchange(counted_, false)) return std::nullopt;
  return internal::decrement_active();
}

// Each call returns a state of its own, but only the first becomes the one grpc_client hands out.
std::shared_ptr<GrpcClient> GrpcClient::init() {
  auto gc = std::make_shared<GrpcClient>();
  std::call_once(g_client_once, [&] { g_client = new std::shared_ptr<GrpcClient>(gc); });
  (void)projects();
  return gc;
}

std::shared_ptr<GrpcClient> grpc_client() {
  if (!g_client) runtime::fatal("GrpcClient::init must be called first");
  return *g_client;
}

// Allocated on first use and not freed, so a task still running at process exit does not meet a
// destroyed table.
ProjectTable& projects() {
  static ProjectTable* table = new ProjectTable;
  return *table;
}
std::atomic<std::size_t>& active_subscriptions() {
  static std::atomic<std::size_t> n{0};
  return n;
}
std::atomic<std::size_t>& subscription_counter() {
  static std::atomic<std::size_t> n{0};
  return n;
}

namespace internal {

std::size_t decrement_active() {
  auto& n = active_subscriptions();
  std::size_t cur = n.load();
  // A failed exchange reloads cur, so the test for 0 is made again on the fresh value. With a
  // count of 1 and two callers, one gets 1 and the other 0, and the unsigned count does not wrap.
  while (cur > 0 && !n.compare_exchange_weak(cur, cur - 1)) {
  }
  return cur;
}

std::expected<ProjectManagerServiceClient, std::string> connect_service(const std::string& address) {
  // The authority rules of the cloud channel: a port of its own, "/", "?",
  // "#" or a blank in the address is refused before anything is dialled.
  const std::string authority = address + ":" + std::to_string(kServicePort);
  auto parsed = cloud::parse_authority(authority);
  if (!parsed) return std::unexpected(parsed.error());
  cloud::install_grpc_logging();
  grpc::ChannelArguments args;
  // One connection of its own (a disconnect closes it), no hidden retries,
  // and never through an HTTP proxy: this is a link on the lab's network.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel =
      grpc::CreateCustomChannel("dns:///" + parsed->host + ":" + std::to_string(kServicePort),
                                grpc::InsecureChannelCredentials(), args);
  if (!channel) return std::unexpected(std::string("transport error"));
  // Creating a gRPC channel does not connect it. Waiting here makes an unreachable host fail now
  // instead of at the first call.
  if (auto ready = cloud::raw::wait_until_ready(*channel, runtime::Clock::now() + kConnectLimit); !ready)
    return std::unexpected(std::string("transport error"));
  return ProjectManagerServiceClient{std::move(channel)};
}

}  // namespace internal

// Holds the client lock while dialling, so a second caller waits and then finds the first one's
// client. When a client is already held, the call succeeds without looking at the new address.
std::expected<void, std::string> connect_dynamic_scan(std::string address) {
  auto gc = grpc_client();
  if (address.empty()) return std::unexpected(std::string("Empty server address!"));
  std::unique_lock lk(gc->client.mu);
  if (gc->client.value) return {};
  auto client = internal::connect_service(address);
  if (!client) return std::unexpected(client.error());
  gc->client.value = std::move(*client);
  return {};
}

// Ends the subscription first and drops the client last. Afterwards the state is Idle and no
// client is held, so the next hand-over connects and subscribes afresh.
void disconnect_dynamic_scan() {
  auto gc = grpc_client();
  log::info(kLogTarget, "🔌 Disconnect called");
  {
    // Held over the task, state and sender steps so that a subscription's
    // own end steps cannot interleave with them.
    std::lock_guard sub(gc->subscribe_lock);
    gc->current_subscription = 0;
    if (auto task = take(gc->subscription_task)) {
      task->abort();
      log::info(kLogTarget, "🛑 Subscription task aborted");
      if (auto before = task->count_out(); before && *before > 0)
        log::info(kLogTarget, "🧹 Active subscriptions: {}", active_subscriptions().load());
    }
    store(gc->subscription_state, SubscriptionState::Idle);
    if (take(gc->request_sender)) log::info(kLogTarget, "🗑️ Sender dropped");
  }
  // The pause comes after subscribe_lock is released, so end steps waiting for that lock can go on
  // meanwhile.
  runtime::sleep_for(std::chrono::milliseconds(100));
  {
    auto& table = projects();
    std::lock_guard lk(table.mu);
    table.map.clear();
    log::info(kLogTarget, "🗑️ Cleared PROJECTS HashMap");
  }
  if (take(gc->client)) log::info(kLogTarget, "🔌 Client dropped");
  log::warn(kLogTarget, "🧹 Full disconnect completed!");
}

// Reports each failure as a response with false and a text. The stages run in a fixed order: the
// client is needed to subscribe, and subscribing creates the sender.
model::DynamicScanResponse set_dynamic_scan_project(model::DynamicScanParams msg) {
  auto gc = grpc_client();
  auto failed = [](std::string text) { return model::DynamicScanResponse{false, std::move(text)}; };
  auto client = ensure_client(*gc);
  if (!client) return failed(client.error());
  ensure_subscription(gc, std::move(*client));
  // A disconnect may have taken the sender since the subscription was checked, so it can be
  // missing here.
  auto sender = read(gc->request_sender);
  if (!sender) return failed("Subscription sender missing");
  auto event = build_event(std::move(msg));
  // Waits up to kSendLimit for room in the channel; on failure, is_closed tells an ended channel
  // from one that stayed full.
  if (auto sent = sender->send_for(std::move(event), kSendLimit); !sent)
    return failed(sender->is_closed() ? "channel closed" : "channel full");
  return {true, std::nullopt};
}

// Returns quietly when init has not run, unlike grpc_client. It copies the task handle without
// subscribe_lock and waits at most two seconds, so shutdown cannot hang on a stuck task.
void cancel_live_subscription() {
  if (!g_client) return;
  auto task = read((*g_client)->subscription_task);
  if (!task) return;
  task->abort();
  (void)task->wait_done(std::chrono::seconds(2));
}

// Removes one outer pair, and only when something is inside: "(a)" gives "a", "((a))" gives "(a)"
// and "()" stays as it is.
std::string strip_parentheses(std::string_view id) {
  if (id.size() >= 3 && id.front() == '(' && id.back() == ')') return std::string(id.substr(1, id.size() - 2));
  return std::string(id);
}

// The range test must match the enum, since action_name indexes a table with the result. A value
// of 6 or -1 becomes NotSpecified.
proto::Action action_from(std::int32_t value) {
  return value >= 0 && value <= 5 ? static_cast<proto::Action>(value) : proto::Action::NotSpecified;
}

void register_projectmanager_commands(command::CommandBodies& bodies) {
  bodies.connect_dynamic_scan = [](AppHandlePtr, std::string address) {
    return connect_dynamic_scan(std::move(address));
  };
  bodies.set_dynamic_scan_project = [](AppHandlePtr, model::DynamicScanParams msg) {
    return set_dynamic_scan_project(std::move(msg));
  };
  bodies.disconnect_dynamic_scan = [](AppHandlePtr) { disconnect_dynamic_scan(); };
}

}  // namespace pellam::projectmanagerservice
