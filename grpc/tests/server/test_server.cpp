#include "test_server.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "cloud/calls.hpp"
#include "support/files.hpp"

namespace pellam::cloud::testing {

std::string read_file(const std::string& path) { return test_support::read_file(path); }

namespace {
// gRPC, built without the thread sanitizer, runs a reactor's callbacks on
// threads of its own and orders them by means the sanitizer cannot see. So
// in that build each start of a read, write or finish hands the reactor on
// to the callback it leads to, which takes it over.
#if defined(__SANITIZE_THREAD__)
void hand_on(void* reactor) { __tsan_release(reactor); }
void take_over(void* reactor) { __tsan_acquire(reactor); }
#else
void hand_on(void*) {}
void take_over(void*) {}
#endif

std::string to_string(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)bb.Dump(&slices);
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(TestServer* srv, grpc::GenericCallbackServerContext* ctx) : srv_(srv) {
    call_.method = ctx->method();
    for (auto& [k, v] : ctx->client_metadata()) call_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    reply_ = srv->reply_for(call_.method);
    hand_on(this);
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    take_over(this);
    if (ok) {
      call_.messages.push_back(to_string(in_));
      hand_on(this);
      StartRead(&in_);
      return;
    }
    srv_->record(call_);
    reply_ = srv_->reply_for(call_, std::move(reply_));
    if (reply_.delay.count() > 0) {
      // Reply later without blocking the callback thread.
      delayed_ = std::thread([this] {
        srv_->wait_delay(reply_);
        NextWrite();
      });
      return;
    }
    NextWrite();
  }
  void OnWriteDone(bool ok) override {
    take_over(this);
    if (!ok) {
      hand_on(this);
      Finish(grpc::Status::CANCELLED);
      return;
    }
    NextWrite();
  }
  void OnDone() override {
    take_over(this);
    if (delayed_.joinable()) delayed_.detach();
    delete this;
  }

 private:
  void NextWrite() {
    if (next_ < reply_.messages.size()) {
      grpc::Slice s(reply_.messages[next_++]);
      out_ = grpc::ByteBuffer(&s, 1);
      hand_on(this);
      StartWrite(&out_);
      return;
    }
    hand_on(this);
    Finish(grpc::Status(reply_.code, reply_.status_message));
  }
  TestServer* srv_;
  RecordedCall call_;
  Reply reply_;
  grpc::ByteBuffer in_, out_;
  std::size_t next_ = 0;
  std::thread delayed_;
};
}  // namespace

struct TestServer::Service : grpc::CallbackGenericService {
  explicit Service(TestServer* s) : srv(s) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(srv, ctx);
  }
  TestServer* srv;
};

std::unique_ptr<TestServer> TestServer::start(const std::string& chain, const std::string& key, int port) {
  install_grpc_logging();
  std::unique_ptr<TestServer> t(new TestServer());
  t->service_ = std::make_unique<Service>(t.get());
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({key, chain});
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(opts), &t->port_);
  // A fixed port held by another run's server must fail here: shared, the
  // kernel would hand each of them a part of the connections.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.RegisterCallbackGenericService(t->service_.get());
  t->server_ = b.BuildAndStart();
  if (!t->server_ || t->port_ == 0) return nullptr;
  return t;
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (!server_) return;
  // Shutdown waits for every call to end, and a delayed reply would keep
  // its call open for as long as it was scripted to.
  stopping_.open();
  // Now and then, on a loaded machine, a cancelled call's end never reaches
  // the server and its shutdown never returns. The calls are over for the
  // tests by then: the server is left to the process's exit rather than
  // holding it up.
  auto waited = std::make_shared<Gate>();
  std::thread([server = server_.get(), waited] {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server->Wait();
    waited->open();
  }).detach();
  if (!waited->wait_for(std::chrono::seconds(20))) {
    std::fprintf(stderr, "test server: not stopped 20 s after its shutdown; left to the process's exit\n");
    (void)server_.release();
    return;
  }
  server_.reset();
}

void TestServer::wait_delay(const Reply& reply) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + reply.delay;
  for (;;) {
    const auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0 || stopping_.is_open()) return;
    const auto slice = std::min(left, milliseconds(20));
    if (reply.gate ? reply.gate->wait_for(slice) : stopping_.wait_for(slice)) return;
  }
}

void TestServer::script(const std::string& method, Reply reply) {
  std::lock_guard lk(mu_);
  scripts_[method] = std::move(reply);
}

void TestServer::handle(const std::string& method, Handler handler) {
  std::lock_guard lk(mu_);
  if (!handler) {
    handlers_.erase(method);
    return;
  }
  handlers_[method] = std::move(handler);
}

Reply TestServer::reply_for(const RecordedCall& call, Reply scripted) const {
  Handler h;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(call.method);
    if (it == handlers_.end()) return scripted;
    h = it->second;
  }
  return h(call);
}

Reply TestServer::reply_for(const std::string& method) const {
  std::lock_guard lk(mu_);
  auto it = scripts_.find(method);
  return it == scripts_.end() ? Reply{} : it->second;
}

void TestServer::record(RecordedCall c) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(c));
}

std::vector<RecordedCall> TestServer::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace pellam::cloud::testing
