// Discovery over mDNS against a python-zeroconf responder. Each case runs in
// a network namespace of its own (netns_run.sh); a process that finds any
// other interface than lo and the veth stops at once, so nothing browses
// the host's network.
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/capture.hpp"
#include "scanners/scanners.hpp"
#include "mdns_support.hpp"

namespace pellam::scanners {
namespace {

using nlohmann::json;

// Runs before any test: refuses to browse outside a private namespace.
const bool guard = (test_support::require_private_namespace(), true);
using test_support::Responder;

// TXT values travel to the responder inside a JSON plan, and dumping a string that is not valid
// UTF-8 throws, so they are written as hex digits.
std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes above 0x7F from turning into negative indexes: 0xE8 gives 14 and 8,
  // so "e8".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

json service(std::string name, std::string host, std::vector<std::string> v4,
             std::vector<std::pair<std::string, std::string>> txt = {}, std::vector<std::string> v6 = {}) {
  // Starts as an explicit array so that a service without TXT entries sends [] and not null. The
  // entries are key and value pairs in a list, which keeps their order and allows repeated keys.
  json t = json::array();
  for (auto& [k, v] : txt) t.push_back({k, hex(v)});
  return {{"name", name}, {"host", host}, {"v4", v4}, {"v6", v6}, {"txt", t}};
}

// Returns the first match, or null when the name is absent. The pointer goes into the caller's
// list and is valid only while that list lives unchanged.
const Scanner* find(const std::vector<Scanner>& list, std::string_view name) {
  for (const auto& s : list)
    if (s.name == name) return &s;
  return nullptr;
}

TEST(MdnsDiscovery, ResolvesHostTxtKeyInOtherCaseAndInvalidUtf8) {
  // The key's case differs from the "os-version" used elsewhere, and the value holds the first two
  // bytes of a three-byte UTF-8 sequence followed by "2". The literal is split because the 2 would
  // otherwise be read as part of the hex escape.
  Responder r(json{{"services", {service("scanner-a", "ios-a.local.", {"169.254.10.1"},
                                         {{"OS-Version", "1\xE8\xA8" "2"}})}}});
  ASSERT_TRUE(r.ready());
  // Capturing starts before the scan, since the log lines checked below are written during the
  // call.
  log::Capture cap;
  auto list = list_scanner(std::string("ios_only"));
  // The responder's host plus the built-in entry, which appears in the Wi-Fi results whether or
  // not a device answers.
  ASSERT_EQ(list.size(), 2u) << model::debug_scanner_list(list);
  EXPECT_EQ(list[0].name, "QUILLON Mock");  // 'Q' sorts before 'i'
  EXPECT_EQ(list[0].address, "localhost");
  const Scanner* s = find(list, "ios-a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->address, "169.254.10.1");
  // The incomplete sequence becomes one U+FFFD replacement character, and the valid bytes on both
  // sides of it survive.
  EXPECT_EQ(s->os_version, "1\xEF\xBF\xBD" "2");
  EXPECT_EQ(s->product_type, "QUILLON");
  EXPECT_EQ(s->connection, "WLAN");
  EXPECT_TRUE(cap.contains("📊 WiFi scan complete - Found 2 device(s)"));
  EXPECT_TRUE(cap.contains("Found 2 WiFi scanners: [Scanner { device_id: None, product_type: \"QUILLON\", "
                           "name: \"QUILLON Mock\""));
  EXPECT_FALSE(cap.contains("USB scanners"));
}

TEST(MdnsDiscovery, TwoInstancesOnOneHostGiveOneEntry) {
  Responder r(json{{"services", {service("one", "ios-b.local.", {"169.254.10.1"}),
                                 service("two", "ios-b.local.", {"169.254.10.1"})}}});
  ASSERT_TRUE(r.ready());
  auto list = discover_wlan_scanners();
  // Entries are kept per host and not per service instance, so "one" and "two" share ios-b; the
  // second entry is the built-in one.
  EXPECT_EQ(list.size(), 2u) << model::debug_scanner_list(list);
  EXPECT_NE(find(list, "ios-b"), nullptr);
}

TEST(MdnsDiscovery, GoodbyeOfTheLastInstanceDropsTheHost) {
  // Each host has a single instance. Withdrawing the one of ios-c must therefore remove that host
  // and leave ios-d alone.
  Responder r(json{{"services", {service("gone", "ios-c.local.", {"169.254.10.1"}),
                                 service("stays", "ios-d.local.", {"169.254.10.1"})}},
                   {"later", json::array({json{{"after", 0.2}, {"unregister", 0}}})}});
  ASSERT_TRUE(r.ready());
  log::Capture cap;
  auto list = discover_wlan_scanners();
  EXPECT_EQ(find(list, "ios-c"), nullptr) << model::debug_scanner_list(list);
  EXPECT_NE(find(list, "ios-d"), nullptr);
  EXPECT_NE(find(list, "QUILLON Mock"), nullptr);
  // The line names the service type and not the instance that went away.
  EXPECT_TRUE(cap.contains("🗑️ mDNS scanner removed: _ios._tcp.local."));
}

TEST(MdnsDiscovery, ALaterResolutionNeverChangesTheOsVersion) {
  // The service is announced with version 7 and its TXT record is later updated to 8. The value
  // from the first resolution has to stay.
  Responder r(json{{"services", {service("late", "ios-e.local.", {"169.254.10.1"}, {{"os-version", "7"}})}},
                   {"later", json::array({json{{"after", 0.2},
                                                {"update", 0},
                                                {"txt", json::array({json::array({"os-version", hex("8")})})}}})}});
  ASSERT_TRUE(r.ready());
  auto list = discover_wlan_scanners();
  const Scanner* s = find(list, "ios-e");
  ASSERT_NE(s, nullptr) << model::debug_scanner_list(list);
  EXPECT_EQ(s->address, "169.254.10.1");
  EXPECT_EQ(s->os_version, "7");
}

TEST(MdnsDiscovery, AFloodOfHostsIsCapped) {
  Responder r(json{{"later", json::array({json{{"after", 0.5}, {"flood", 1000}}})}});
  ASSERT_TRUE(r.ready());
  auto list = discover_wlan_scanners();
  // The built-in entry does not count towards the cap, hence the one extra.
  EXPECT_EQ(list.size(), WifiTable::kMaxHosts + 1);
  EXPECT_NE(find(list, "QUILLON Mock"), nullptr);
}

TEST(MdnsDiscovery, MalformedPacketsAreSurvivedAndTheWindowStillEnds) {
  Responder r(json{{"services", {service("real", "ios-f.local.", {"169.254.10.1"})}},
                   {"later", json::array({json{{"after", 0.3}, {"garbage", 300}}})}});
  ASSERT_TRUE(r.ready());
  // Taken after the responder is ready, so its start-up does not count towards the measured
  // window. A steady clock is not moved by changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  auto list = discover_wlan_scanners();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(find(list, "ios-f"), nullptr) << model::debug_scanner_list(list);
  // 3 s window plus at most one 500 ms wait; the margin is for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace pellam::scanners
