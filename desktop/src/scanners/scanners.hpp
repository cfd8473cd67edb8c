// Which scanners can be reached now: desktop scanners on USB, intraoral
// scanners announcing "_ios._tcp.local." on the local network, and the
// built-in entry for the sibling product.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command/bodies.hpp"
#include "model/page_records.hpp"
#include "platform/mdns/mdns.hpp"
#include "platform/usb/usb.hpp"

namespace pellam::scanners {

using model::Scanner;

enum class ScannerScope { DesktopOnly = 0, IosOnly = 1, DesktopAndIos = 2 };

inline constexpr std::string_view kServiceType = "_ios._tcp.local.";
inline constexpr std::chrono::milliseconds kBrowseWindow{3000};
inline constexpr std::chrono::milliseconds kRecvStep{500};

// Exact texts "desktop_only", "ios_only", "desktop_and_ios"; anything else,
// or none, searches every source.
ScannerScope parse_scanner_scope(const std::optional<std::string>& text);

// Same product type, name, scanner type and connection (bytes).
bool same_scanner(const Scanner& a, const Scanner& b);

// Stable: USB before WLAN, then names by bytes.
void scanner_list_sort(std::vector<Scanner>& list);

Scanner builtin_entry();

// The mDNS half of one discovery. Entries are keyed by host name; the
// built-in entry is kept apart so no host can replace or remove it.
class WifiTable {
 public:
  // A flood of answers on the LAN must not grow the table without bound.
  static constexpr std::size_t kMaxHosts = 64;

  void apply(const mdns::Event& event);
  // Built-in entry and hosts, sorted.
  std::vector<Scanner> entries() const;
  std::size_t host_count() const { return hosts_.size(); }

 private:
  void resolved(const mdns::ServiceResolved& ev);
  void removed(const mdns::ServiceRemoved& ev);

  std::map<std::string, Scanner> hosts_;
  std::map<std::string, std::string> instance_host_;         // instance full name -> host key
  std::map<std::string, std::set<std::string>> host_instances_;
};

// Host name without ".local." anywhere: "ios-a.local." -> "ios-a".
std::string host_key(std::string_view host_name);

// Built-in entry plus the mDNS entries seen within the browse window.
std::vector<Scanner> discover_wlan_scanners();
// Matching USB devices (vendor 0x35E3 or product 0xCAD2), in discovery
// order; nothing when libusb cannot list devices.
std::optional<std::vector<Scanner>> discover_usb_scanners();

std::vector<Scanner> list_scanner(const std::optional<std::string>& scanner_type);

// Fills the list_scanner slot.
void register_scanner_commands(command::CommandBodies& bodies);

}  // namespace pellam::scanners
