// Scope, order, identity, the debug form and the Wi-Fi table's rules, on
// events built here (the browsing itself is in mdns_test.cpp).
#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "scanners/scanners.hpp"

namespace pellam::scanners {
namespace {

// Sets only the two members the tests tell entries apart by; the rest keep their defaults.
Scanner named(std::string name, std::string connection) {
  Scanner s;
  s.name = std::move(name);
  s.connection = std::move(connection);
  return s;
}

TEST(ScannerScope, ExactTextsElseEverySource) {
  struct Case {
    std::optional<std::string> text;
    ScannerScope scope;
  } cases[] = {
      {std::nullopt, ScannerScope::DesktopAndIos},   {std::string("desktop_only"), ScannerScope::DesktopOnly},
      {std::string("ios_only"), ScannerScope::IosOnly}, {std::string("desktop_and_ios"), ScannerScope::DesktopAndIos},
      {std::string("IOS_ONLY"), ScannerScope::DesktopAndIos}, {std::string(""), ScannerScope::DesktopAndIos},
  };
  // Matching is exact and case-sensitive. A missing, empty or unknown text falls back to the
  // widest scope, so "IOS_ONLY" does not narrow the scan.
  for (const auto& c : cases) EXPECT_EQ(parse_scanner_scope(c.text), c.scope) << c.text.value_or("<none>");
}

TEST(ScannerListSort, UsbFirstThenNamesByBytes) {
  std::vector<Scanner> list{named("alpha", "WLAN"), named("alpha", "USB"), named("Alpha", "WLAN"),
                            named("Zeta", "USB"), named("Zeta", "WLAN")};
  // Upper-case letters come before lower-case ones in byte order ('Z' is 0x5A, 'a' is 0x61), so
  // "Zeta" goes before "alpha" within each connection.
  scanner_list_sort(list);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& s : list) got.emplace_back(s.connection, s.name);
  std::vector<std::pair<std::string, std::string>> want{
      {"USB", "Zeta"}, {"USB", "alpha"}, {"WLAN", "Alpha"}, {"WLAN", "Zeta"}, {"WLAN", "alpha"}};
  EXPECT_EQ(got, want);
}

TEST(SameScanner, ComparesTheFourIdentityMembersOnly) {
  Scanner a = named("X", "USB");
  Scanner b = a;
  b.address = "10.0.0.1";
  // Negating a's value makes the two differ whatever the default is. Address and connection state
  // may change while the scanner remains the same one.
  b.is_connected = !a.is_connected;
  EXPECT_TRUE(same_scanner(a, b));
  b.product_type = "other";
  EXPECT_FALSE(same_scanner(a, b));
}

TEST(ScannerDebugForm, MembersInOrderWithNoneAndSome) {
  Scanner s = builtin_entry();
  // The quote inside the value checks escaping: the debug form must write it as a backslash and a
  // quote.
  s.os_version = "1\"2";
  s.rssi = -42;
  EXPECT_EQ(model::debug_scanner(s),
            "Scanner { device_id: None, product_type: \"QUILLON\", name: \"QUILLON Mock\", scanner_type: "
            "\"Intraoral\", connection: \"WLAN\", rssi: Some(-42), is_default: false, is_connected: true, "
            "address: Some(\"localhost\"), os_version: Some(\"1\\\"2\") }");
  // In JSON an absent optional is written as null with its key kept, where the debug form writes
  // None.
  EXPECT_EQ(model::serialize_scanner_list({builtin_entry()}),
            R"([{"device_id":null,"product_type":"QUILLON","name":"QUILLON Mock","scanner_type":"Intraoral",)"
            R"("connection":"WLAN","rssi":null,"is_default":false,"is_connected":true,"address":"localhost",)"
            R"("os_version":null}])");
}

TEST(HostKey, EveryLocalSuffixGoes) {
  EXPECT_EQ(host_key("ios-a.local."), "ios-a");
  // Each ".local." is cut out, not just the last: "a.local.b.local." first becomes "ab.local." and
  // then "ab".
  EXPECT_EQ(host_key("a.local.b.local."), "ab");
  EXPECT_EQ(host_key("plain"), "plain");
}

// Builds a resolution event. The full instance name it forms must match the one in a later
// ServiceRemoved, since the removal is matched by that name.
mdns::ServiceResolved resolved(std::string inst, std::string host, std::vector<mdns::IpAddress> addrs,
                               std::vector<mdns::TxtProperty> txt = {}) {
  return {inst + "._ios._tcp.local.", host, std::move(addrs), std::move(txt)};
}

TEST(WifiTable, FirstIpv4KeptLaterOnlyFillsAbsentAndOsVersionNeverChanges) {
  WifiTable t;
  // The first key that matches, ignoring case, decides the version even though it has no value, so
  // the "9" behind it is not used. An IPv6 address alone leaves the address empty.
  t.apply(resolved("a", "h.local.", {{false, "fe80::1"}}, {{"os-version", std::nullopt}, {"OS-VERSION", "9"}}));
  auto e = t.entries();
  // Index 0 is the built-in entry and index 1 the host under test, so the size is checked before
  // e[1] is read.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].address, std::nullopt);
  EXPECT_EQ(e[1].os_version, std::nullopt);  // first match has no value
  t.apply(resolved("a", "h.local.", {{true, "10.0.0.1"}}, {{"os-version", "2"}}));
  t.apply(resolved("a", "h.local.", {{true, "10.0.0.2"}}));
  e = t.entries();
  EXPECT_EQ(e[1].address, "10.0.0.1");
  EXPECT_EQ(e[1].os_version, std::nullopt);
}

TEST(WifiTable, HostNamedLikeTheBuiltInKeyStaysApart) {
  WifiTable t;
  t.apply(resolved("m", "mock-quillon.local.", {{true, "10.0.0.9"}}));
  // Removing the network host must not take the built-in entry with it, although the host's name
  // looks like the built-in one. The host is then added again to show that both can be listed
  // together.
  t.apply(mdns::ServiceRemoved{"_ios._tcp.local.", "m._ios._tcp.local."});
  t.apply(resolved("n", "mock-quillon.local.", {{true, "10.0.0.9"}}));
  auto e = t.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "QUILLON Mock");
  EXPECT_EQ(e[0].address, "localhost");
  EXPECT_EQ(e[1].name, "mock-quillon");
}

TEST(WifiTable, HostGoesWithItsLastInstanceAndTheDebugLineIsAlwaysWritten) {
  log::Capture cap;
  WifiTable t;
  t.apply(resolved("one", "h.local.", {{true, "10.0.0.1"}}));
  t.apply(resolved("two", "h.local.", {{true, "10.0.0.1"}}));
  t.apply(mdns::ServiceRemoved{"_ios._tcp.local.", "one._ios._tcp.local."});
  // Instance "two" still refers to the host, so losing "one" does not drop it.
  EXPECT_EQ(t.host_count(), 1u);
  // An instance the table has never seen changes no host, but the debug line is written all the
  // same.
  t.apply(mdns::ServiceRemoved{"_ios._tcp.local.", "unknown._ios._tcp.local."});
  t.apply(mdns::ServiceRemoved{"_ios._tcp.local.", "two._ios._tcp.local."});
  EXPECT_EQ(t.host_count(), 0u);
  EXPECT_EQ(t.entries().size(), 1u);
  int lines = 0;
  for (auto& l : cap.lines())
    if (l.message == "🗑️ mDNS scanner removed: _ios._tcp.local." && l.level == log::Level::Debug &&
        l.target == "desktop_lib::command")
      ++lines;
  // One line for each removal event: "one", "unknown" and "two".
  EXPECT_EQ(lines, 3);
}

TEST(WifiTable, CappedAtSixtyFourHosts) {
  WifiTable t;
  // Hosts without an address take up room too. Once the table is full, further new hosts are
  // dropped.
  for (int i = 0; i < 1000; ++i) t.apply(resolved("i" + std::to_string(i), "h" + std::to_string(i) + ".local.", {}));
  EXPECT_EQ(t.host_count(), WifiTable::kMaxHosts);
  EXPECT_EQ(t.entries().size(), WifiTable::kMaxHosts + 1);
}

TEST(ListScanner, DesktopOnlyTouchesNoNetwork) {
  // No browser is made: no "WiFi" line, no built-in entry.
  log::Capture cap;
  auto list = list_scanner(std::string("desktop_only"));
  // The list may be empty on a machine with no USB scanner, so the test checks only what is there
  // and requires no particular count.
  for (auto& s : list) EXPECT_EQ(s.connection, "USB");
  EXPECT_FALSE(cap.contains("WiFi"));
}

}  // namespace
}  // namespace pellam::scanners
