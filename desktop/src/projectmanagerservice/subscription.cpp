#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <grpcpp/support/client_callback.h>

#include "cloud/raw.hpp"
#include "log/log.hpp"
#include "projectmanagerservice/internal.hpp"

namespace pellam::projectmanagerservice::internal {

namespace {

using grpc::ByteBuffer;
using RawStream = grpc::ClientReaderWriter<ByteBuffer, ByteBuffer>;

// Asks the core whether the response was trailers only (the callback API's
// own test for an answered call).
struct TrailersProbe : grpc::internal::ClientReactor {
  void OnDone(const grpc::Status&) override {}
};

cloud::Status local_status(cloud::Code code, std::string message) { return cloud::Status{code, std::move(message), {}, {}}; }

// The steps that end a subscription run only while it is the current one
// and was not aborted; a stale task must not reset a newer subscription.
template <class Steps>
void if_current(SubscriptionArgs& a, Steps&& steps) {
  std::lock_guard sub(a.state->subscribe_lock);
  if (a.task->aborted() || a.state->current_subscription != a.id) return;
  steps();
}

void call_failed(SubscriptionArgs& a, const cloud::Status& status) {
  log::error(kLogTarget, "Subscription failed [{}]: {}", a.id, status.debug());
  if_current(a, [&] {
    std::unique_lock lk(a.state->subscription_state.mu);
    a.state->subscription_state.value = SubscriptionState::Idle;
    (void)a.task->count_out();
    (void)a.notify.send("0");
  });
}

void end_steps(SubscriptionArgs& a) {
  if_current(a, [&] {
    {
      std::unique_lock lk(a.state->request_sender.mu);
      a.state->request_sender.value.reset();
    }
    {
      std::unique_lock lk(a.state->subscription_state.mu);
      a.state->subscription_state.value = SubscriptionState::Idle;
    }
    {
      std::unique_lock lk(a.state->client.mu);
      a.state->client.value.reset();
    }
    (void)a.task->count_out();
    (void)a.notify.send("0");
  });
}

void notify_for(SubscriptionArgs& a, const proto::Event& event) {
  const auto* req = std::get_if<proto::Request>(&event.event);
  if (!req || !req->project) return;
  const auto& p = *req->project;
  if (req->action == static_cast<std::int32_t>(proto::Action::NewCase)) {
    (void)a.notify.send("NEW_CASE_" + p.id + "|" + p.name + "|" + p.color);
  } else {
    (void)a.notify.send(p.id);
  }
}

// Moves the request channel into the call until the channel's senders are
// gone (then WritesDone) or the call ends.
void forward_requests(RawStream& stream, runtime::Receiver<proto::Event>& requests, const std::atomic<bool>& call_done) {
  std::string frame;
  while (!call_done.load()) {
    auto event = requests.recv_for(std::chrono::milliseconds(100));
    if (event) {
      frame.clear();
      proto::encode_to(*event, frame);
      if (!stream.Write(cloud::raw::buffer_of(frame))) return;
      continue;
    }
    if (requests.is_finished()) {
      stream.WritesDone();
      return;
    }
  }
}

}  // namespace

void run_subscription(SubscriptionArgs a) {
  struct Done {
    SubscriptionTask& t;
    ~Done() { t.mark_done(); }
  } done{*a.task};

  // A task that disconnect aborted before it ran neither counts nor starts.
  const auto count = a.task->count_in();
  if (!count) return;
  log::info(kLogTarget, "📡 [SUBSCRIPTION #{}] Started. Active: {}", a.id, *count);

  // The call waits for a ready connection; one that cannot be made ready
  // fails it. The wait is cut short by an abort.
  {
    const auto deadline = runtime::Clock::now() + kConnectLimit;
    bool ready = false;
    while (!a.task->aborted() && runtime::Clock::now() < deadline) {
      auto r = cloud::raw::wait_until_ready(*a.client.channel,
                                            std::min(deadline, runtime::Clock::now() + std::chrono::milliseconds(100)));
      if (r) {
        ready = true;
        break;
      }
      if (r.error() == cloud::raw::NotReady::Failed) break;
    }
    if (a.task->aborted()) return;
    if (!ready) return call_failed(a, local_status(cloud::Code::Unknown, "Service was not ready: transport error"));
  }

  grpc::ClientContext ctx;
  if (!a.task->attach(&ctx)) return;
  struct Detach {
    SubscriptionTask& t;
    ~Detach() { t.detach(); }
  } detach{*a.task};

  grpc::internal::RpcMethod method(proto::kSubscribePath, grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<RawStream> stream(
      grpc::internal::ClientReaderWriterFactory<ByteBuffer, ByteBuffer>::Create(a.client.channel.get(), method, &ctx));

  // Requests go out from the moment the call exists: many services send
  // their response headers only with their first event, and a silent call
  // is a healthy one.
  std::atomic<bool> call_done{false};
  std::thread forwarder([&] { forward_requests(*stream, *a.requests, call_done); });
  struct StopForwarder {
    std::thread& t;
    std::atomic<bool>& done;
    void operator()() {
      done = true;
      if (t.joinable()) t.join();
    }
    ~StopForwarder() { (*this)(); }
  } stop_forwarder{forwarder, call_done};

  // Headers alone or with the first event answer the call. Trailers only
  // with an error status is a refusal; with OK it is a service that sends
  // its headers with its first event and ended before it had one (grpc-js,
  // .NET): a normal end.
  stream->WaitForInitialMetadata();
  if (TrailersProbe{}.InternalTrailersOnly(ctx.c_call())) {
    ByteBuffer ignored;
    while (stream->Read(&ignored)) {
    }
    stop_forwarder();
    auto status = stream->Finish();
    if (a.task->aborted()) return;
    if (status.ok()) return end_steps(a);
    return call_failed(a, cloud::raw::status_of(status, ctx));
  }

  {
    std::lock_guard sub(a.state->subscribe_lock);
    if (!a.task->aborted() && a.state->current_subscription == a.id) {
      std::unique_lock lk(a.state->subscription_state.mu);
      a.state->subscription_state.value = SubscriptionState::Streaming;
    }
  }

  std::optional<cloud::Status> stream_error;
  auto handle = [&](const ByteBuffer& bb) {
    if (bb.Length() > kMaxEventBytes) {
      stream_error = local_status(cloud::Code::OutOfRange,
                                  fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                              bb.Length(), kMaxEventBytes));
      return false;
    }
    auto event = proto::decode(cloud::raw::bytes_of(bb));
    if (!event) {
      stream_error = local_status(cloud::Code::Internal, event.error().display());
      return false;
    }
    log::debug(kLogTarget, "📨MAJOR [SUBSCRIPTION #{}] Received event: {}", a.id, proto::debug(*event));
    notify_for(a, *event);
    return true;
  };

  bool ok = true;
  {
    ByteBuffer bb;
    while (stream->Read(&bb)) {
      if (!handle(bb)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    ctx.TryCancel();
    ByteBuffer ignored;
    while (stream->Read(&ignored)) {
    }
  }
  stop_forwarder();
  const auto status = stream->Finish();
  if (a.task->aborted()) return;
  if (!stream_error && !status.ok()) stream_error = cloud::raw::status_of(status, ctx);
  if (stream_error) log::error(kLogTarget, "Stream error [{}]: {}", a.id, stream_error->debug());
  end_steps(a);
}

}  // namespace pellam::projectmanagerservice::internal
