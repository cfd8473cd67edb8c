/*
 * Browses the local network for mDNS services with an embedded Avahi server that runs on its own
 * poll thread. Each browse call registers a service type and returns an event queue. Avahi's
 * callbacks start a resolver for every new instance, up to a limit, and push what they learn into
 * that queue, from which a consumer reads with a timeout. Avahi objects are touched only on the
 * poll thread, under its lock, or after the thread has stopped. Shutdown closes the queues, so
 * consumers are told that no more events will come.
 */
#include "platform/mdns/mdns.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <cstring>
#include <map>
#include <tuple>

#include "log/log.hpp"
#include "runtime/cpu_places.hpp"

namespace pellam::mdns {
namespace {

constexpr std::string_view kLogTarget = "mdns_sd";

// A flood of instances must not start unbounded lookups.
constexpr std::size_t kMaxResolvers = 256;

void avahi_log_to_ours(AvahiLogLevel level, const char* text) {
  log::Level ours = log::Level::Debug;
  switch (level) {
    case AVAHI_LOG_ERROR: ours = log::Level::Error; break;
    case AVAHI_LOG_WARN: ours = log::Level::Warn; break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO: ours = log::Level::Info; break;
    default: ours = log::Level::Debug; break;
  }
  // The text is passed as an argument, not as the format, so braces in Avahi's messages are not
  // interpreted.
  log::log(ours, kLogTarget, "{}", text != nullptr ? text : "");
}

std::string avahi_error_text(int error) { return avahi_strerror(error); }

// "_ios._tcp.local." -> type "_ios._tcp", domain "local".
std::optional<std::pair<std::string, std::string>> split_service_type(std::string text) {
  // One trailing dot is dropped, then the text is cut at the second dot. "_ios._tcp" has no domain
  // after its second label and is refused.
  if (!text.empty() && text.back() == '.') text.pop_back();
  auto first = text.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = text.find('.', first + 1);
  if (second == std::string::npos || second + 1 >= text.size()) return std::nullopt;
  return std::pair{text.substr(0, second), text.substr(second + 1)};
}

}  // namespace

// ---- EventQueue -------------------------------------------------------------

std::expected<Event, RecvError> EventQueue::recv_timeout(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The wait also ends when the queue is closed; otherwise a consumer would sit out its full
  // timeout during shutdown.
  if (!runtime::wait_until_off_cpu(cv_, lk, runtime::deadline_in(timeout), [&] { return !events_.empty() || closed_; })) return std::unexpected(RecvError::Timeout);
  // Reaching this with no events means the queue is closed. Events queued before the close are
  // still handed out first, and only then does Disconnected appear.
  if (events_.empty()) return std::unexpected(RecvError::Disconnected);
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

void EventQueue::push(Event ev) {
  {
    std::lock_guard lk(mu_);
    // A full queue drops the newest event, so a slow consumer costs bounded memory and never
    // blocks the poll thread.
    if (closed_ || events_.size() >= kMaxPending) return;
    events_.push_back(std::move(ev));
  }
  cv_.notify_one();
}

void EventQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Every waiting consumer has to learn of the close, whereas a pushed event needs only one.
  cv_.notify_all();
}

// ---- Browser ----------------------------------------------------------------

struct Browse;

// Owns the poll loop, the server and the browses. All of them are torn down in stop, whose order
// matters because browsers and resolvers belong to the server, and the server uses the poll.
struct Browser::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  std::vector<std::unique_ptr<Browse>> browses;
  bool stopped = false;
  ~Impl();
  void stop();
};

// One browse of a service type with the resolvers of its instances. Its
// callbacks run on the poll thread (or under the poll's lock).
struct Browse {
  Browser::Impl* owner = nullptr;
  // Shared with the consumer, so the queue remains readable after the browse is destroyed.
  std::shared_ptr<EventQueue> queue;
  AvahiSServiceBrowser* browser = nullptr;
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;
  // Keyed by interface, protocol and name, since the same instance seen on two interfaces is
  // reported, resolved and removed separately on each.
  std::map<Key, AvahiSServiceResolver*> resolvers;

  ~Browse() {
    for (auto& [k, r] : resolvers) avahi_s_service_resolver_free(r);
    if (browser != nullptr) avahi_s_service_browser_free(browser);
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
    auto* self = static_cast<Browse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        Key key{iface, proto, name};
        // A known instance or one beyond the limit gets no resolver and no event. Removing an
        // instance frees its place for a later one.
        if (self->resolvers.contains(key) || self->resolvers.size() >= kMaxResolvers) break;
        // Any address family: an IPv6-only host still resolves (without an
        // address we can use) and shows up.
        AvahiSServiceResolver* r =
            avahi_s_service_resolver_new(self->owner->server, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                         static_cast<AvahiLookupFlags>(0), &Browse::on_resolve, self);
        if (r != nullptr) self->resolvers.emplace(std::move(key), r);
        self->queue->push(OtherEvent{});
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        // The resolver has to be freed here, or it would keep reporting an instance that is gone
        // and hold one of the limited places.
        auto it = self->resolvers.find(Key{iface, proto, name});
        if (it != self->resolvers.end()) {
          avahi_s_service_resolver_free(it->second);
          self->resolvers.erase(it);
        }
        // The name is put together just as on_resolve builds fullname, trailing dot included, so a
        // consumer can match a removal to the earlier resolution.
        std::string service_type = std::string(type) + "." + domain + ".";
        self->queue->push(ServiceRemoved{service_type, std::string(name) + "." + service_type});
        break;
      }
      // Events such as AVAHI_BROWSER_ALL_FOR_NOW concern the browse as a whole and carry no
      // instance, so name must not be used here.
      default:
        self->queue->push(OtherEvent{});
        break;
    }
  }

  // May run repeatedly for one instance, because the resolver stays active and reports changed
  // data until it is freed. Each report carries at most one address.
  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char* host_name,
                         const AvahiAddress* a, uint16_t, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* userdata) {
    auto* self = static_cast<Browse*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND) return;
    ServiceResolved ev;
    ev.fullname = std::string(name) + "." + type + "." + domain + ".";
    ev.host_name = host_name != nullptr ? std::string(host_name) + "." : std::string();
    if (a != nullptr) {
      char buf[AVAHI_ADDRESS_STR_MAX];
      if (avahi_address_snprint(buf, sizeof buf, a) != nullptr)
        ev.addresses.push_back(IpAddress{a->proto == AVAHI_PROTO_INET, buf});
    }
    for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
      // TXT items are length-counted bytes, so the size is passed along and a zero byte inside
      // doesn't cut the value short.
      std::string_view item(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                            avahi_string_list_get_size(l));
      auto eq = item.find('=');
      // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c". "a" alone has no
      // value, while "a=" has an empty one.
      if (eq == std::string_view::npos) ev.txt.push_back(TxtProperty{std::string(item), std::nullopt});
      else ev.txt.push_back(TxtProperty{std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    }
    self->queue->push(std::move(ev));
  }
};

void Browser::Impl::stop() {
  // Makes a second call harmless, as happens when shutdown is followed by the destructor.
  if (stopped) return;
  stopped = true;
  // The thread must have ended before anything is freed, since its callbacks use the browses and
  // the server.
  if (poll != nullptr) avahi_threaded_poll_stop(poll);
  for (auto& b : browses) b->queue->close();
  // Frees the resolvers and browsers while their server still exists; the server goes next and the
  // poll last.
  browses.clear();
  if (server != nullptr) avahi_server_free(server);
  server = nullptr;
  if (poll != nullptr) avahi_threaded_poll_free(poll);
  poll = nullptr;
}

Browser::Impl::~Impl() { stop(); }

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl type.
Browser::~Browser() = default;

std::expected<std::unique_ptr<Browser>, std::string> Browser::create() {
  // Avahi's log function is global to the process, so it is set before the calls that may log.
  avahi_set_log_function(&avahi_log_to_ours);
  auto impl = std::make_unique<Impl>();
  impl->poll = avahi_threaded_poll_new();
  if (impl->poll == nullptr) return std::unexpected(std::string("cannot create the mDNS event loop"));

  AvahiServerConfig cfg;
  avahi_server_config_init(&cfg);
  cfg.use_ipv4 = 1;
  cfg.use_ipv6 = 0;
  // Browse only: never announce or probe this host.
  cfg.disable_publishing = 1;
  cfg.publish_hinfo = 0;
  cfg.publish_addresses = 0;
  cfg.publish_workstation = 0;
  cfg.publish_domain = 0;
  cfg.publish_a_on_ipv6 = 0;
  cfg.publish_aaaa_on_ipv4 = 0;
  cfg.enable_wide_area = 0;
  cfg.enable_reflector = 0;
  // Share port 5353 with a running avahi-daemon.
  cfg.disallow_other_stacks = 0;
  int error = 0;
  impl->server = avahi_server_new(avahi_threaded_poll_get(impl->poll), &cfg, nullptr, nullptr, &error);
  // The server holds its own copy of the configuration, so this one is released at once, whether
  // or not creation succeeded.
  avahi_server_config_free(&cfg);
  // Leaving early destroys impl, and its stop frees whatever had been created by then.
  if (impl->server == nullptr) return std::unexpected(avahi_error_text(error));
  if (avahi_threaded_poll_start(impl->poll) < 0) return std::unexpected(std::string("cannot start the mDNS thread"));
  return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

// The queue stays usable after this returns and is closed by shutdown or by the browser's
// destructor. Calls must not overlap with shutdown, since stopped is read before any lock is
// taken.
std::expected<std::shared_ptr<EventQueue>, std::string> Browser::browse(const std::string& service_type) {
  if (impl_->stopped) return std::unexpected(std::string("the browser is shut down"));
  auto parts = split_service_type(service_type);
  if (!parts) return std::unexpected("invalid service type " + service_type);
  auto b = std::make_unique<Browse>();
  b->owner = impl_.get();
  b->queue = std::make_shared<EventQueue>();
  // The lock holds off callbacks on the poll thread until the browser pointer is stored and the
  // browse has its owner.
  avahi_threaded_poll_lock(impl_->poll);
  b->browser = avahi_s_service_browser_new(impl_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, parts->first.c_str(),
                                           parts->second.c_str(), static_cast<AvahiLookupFlags>(0),
                                           &Browse::on_browse, b.get());
  std::string error;
  // The server's error number is read under the lock, before other work on the poll thread can
  // change it.
  if (b->browser == nullptr) error = avahi_error_text(avahi_server_errno(impl_->server));
  // Copied out first because the next step moves b away on success.
  auto queue = b->queue;
  if (b->browser != nullptr) impl_->browses.push_back(std::move(b));
  avahi_threaded_poll_unlock(impl_->poll);
  if (!error.empty()) return std::unexpected(error);
  return queue;
}

void Browser::shutdown() { impl_->stop(); }

}  // namespace pellam::mdns
