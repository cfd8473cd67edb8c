// An in-process mDNS service browser on avahi-core: its own event thread
// (AvahiThreadedPoll), no daemon and no D-Bus. It never publishes: no host
// name is announced or probed, no record is registered. IPv4 sockets only;
// it shares port 5353 with a running avahi-daemon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellam::mdns {

struct IpAddress {
  bool v4 = false;
  std::string text;  // dotted decimal for IPv4
};

struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // raw bytes; absent for a key without "="
};

struct ServiceResolved {
  std::string fullname;   // "<instance>.<type>.<domain>."
  std::string host_name;  // with its final dot, e.g. "ios-a.local."
  std::vector<IpAddress> addresses;
  std::vector<TxtProperty> txt;  // in record order
};

struct ServiceRemoved {
  std::string service_type;  // "<type>.<domain>.", e.g. "_ios._tcp.local."
  std::string fullname;
};

struct OtherEvent {};  // search started, service found, search stopped

using Event = std::variant<ServiceResolved, ServiceRemoved, OtherEvent>;

enum class RecvError { Timeout, Disconnected };

// Events of one browse, handed from the browser's thread.
class EventQueue {
 public:
  // Events beyond this wait-list length are dropped (a flood on the LAN
  // must not grow memory without bound).
  static constexpr std::size_t kMaxPending = 1024;

  std::expected<Event, RecvError> recv_timeout(std::chrono::milliseconds timeout);
  void push(Event ev);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

class Browser {
 public:
  // Starts the browser's thread. The error is avahi's text.
  static std::expected<std::unique_ptr<Browser>, std::string> create();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Browses `service_type` ("_ios._tcp.local."); events arrive on the queue.
  std::expected<std::shared_ptr<EventQueue>, std::string> browse(const std::string& service_type);

  // Stops the thread and frees every lookup; the queues are closed.
  void shutdown();

  struct Impl;

 private:
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellam::mdns
