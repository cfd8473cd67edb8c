/*
 * Builds the list of reachable scanners anew on each call, from an mDNS browse and a pass over the
 * USB devices. list_scanner turns the scope text into the sources to search, runs them one after
 * the other in the calling thread and sorts the joined result. The mDNS half feeds its events into
 * a WifiTable local to the call, which ties service instances to hosts so that a goodbye can be
 * traced back to an entry. A browse that can't start still yields the built-in entry, and a failed
 * USB listing adds nothing.
 */
#include "scanners/scanners.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/text.hpp"

namespace pellam::scanners {
namespace {

constexpr std::string_view kTarget = "desktop_lib::command";

constexpr std::uint16_t kVendorId = 0x35E3;
constexpr std::uint16_t kProductId = 0xCAD2;

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Scanner entry(std::string product_type, std::string name, std::string scanner_type, std::string connection) {
  Scanner s;
  s.product_type = std::move(product_type);
  s.name = std::move(name);
  s.scanner_type = std::move(scanner_type);
  s.connection = std::move(connection);
  s.is_default = false;
  s.is_connected = true;
  return s;
}

Scanner wlan_entry(std::string name, std::optional<std::string> address, std::optional<std::string> os_version) {
  Scanner s = entry("QUILLON", std::move(name), "Intraoral", "WLAN");
  s.address = std::move(address);
  s.os_version = std::move(os_version);
  return s;
}

Scanner usb_entry(std::string name) { return entry("Dorvan2", std::move(name), "Desktop", "USB"); }

// Best name of a matching device: product string, else manufacturer string,
// else the product id in hexadecimal.
std::string usb_device_name(usb::Device& dev, const usb::DeviceDescriptor& desc) {
  // The fallback when no string can be had, padded to four digits: an id of 0x2B gives "002B".
  std::string name = fmt::format("{:04X}", desc.product_id);
  auto take = [&](const std::optional<std::string>& s) {
    // A missing or empty string leaves the name as it was, so the order of the calls sets the
    // preference: manufacturer first, then product, which overrides it.
    if (s && !s->empty()) name = *s;
  };
  auto open = dev.open();
  if (!open) {
    // Without a udev rule the user may not open the node; the kernel has
    // the strings already.
    take(dev.sysfs_string("manufacturer"));
    take(dev.sysfs_string("product"));
    return name;
  }
  auto langs = open->languages();
  if (!langs || langs->empty()) return name;
  // Strings are asked for in the first language the device lists; without a language the
  // hexadecimal name stays.
  const std::uint16_t lang = langs->front();
  // In a USB descriptor, index 0 means that the device has no such string.
  if (desc.manufacturer_index != 0) take(open->string(desc.manufacturer_index, lang));
  if (desc.product_index != 0) take(open->string(desc.product_index, lang));
  return name;
}

}  // namespace

ScannerScope parse_scanner_scope(const std::optional<std::string>& text) {
  if (!text) return ScannerScope::DesktopAndIos;
  if (*text == "desktop_only") return ScannerScope::DesktopOnly;
  if (*text == "ios_only") return ScannerScope::IosOnly;
  return ScannerScope::DesktopAndIos;
}

bool same_scanner(const Scanner& a, const Scanner& b) {
  // Address, system version and the two flags are left out, so entries that differ only in those
  // count as the same scanner.
  return a.product_type == b.product_type && a.name == b.name && a.scanner_type == b.scanner_type &&
         a.connection == b.connection;
}

void scanner_list_sort(std::vector<Scanner>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Scanner& a, const Scanner& b) {
    // The connection is settled before names are looked at: a USB "Z" comes before a WLAN "A".
    // Within one connection, capitals sort before small letters.
    if (a.connection == "USB" && b.connection == "WLAN") return true;
    if (a.connection == "WLAN" && b.connection == "USB") return false;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

Scanner builtin_entry() { return wlan_entry("QUILLON Mock", std::string("localhost"), std::nullopt); }

std::string host_key(std::string_view host_name) {
  constexpr std::string_view kLocal = ".local.";
  std::string out;
  out.reserve(host_name.size());
  std::size_t i = 0;
  while (i < host_name.size()) {
    // Near the end substr returns a shorter piece, which can't match, so "ios-a.local" without the
    // last dot stays whole. Text after a match is kept: "a.local.b" becomes "ab".
    if (host_name.substr(i, kLocal.size()) == kLocal) {
      i += kLocal.size();
      continue;
    }
    out.push_back(host_name[i++]);
  }
  return out;
}

// ---- WifiTable ----------------------------------------------------------------

void WifiTable::apply(const mdns::Event& event) {
  if (const auto* r = std::get_if<mdns::ServiceResolved>(&event)) resolved(*r);
  else if (const auto* rm = std::get_if<mdns::ServiceRemoved>(&event)) removed(*rm);
}

void WifiTable::resolved(const mdns::ServiceResolved& ev) {
  std::string name = host_key(ev.host_name);

  std::optional<std::string> os_version;
  for (const auto& p : ev.txt) {
    if (iequals(p.key, "os-version")) {
      if (p.value) os_version = util::to_valid_utf8(*p.value);
      // The first os-version key decides, even when it has no value; later ones are not looked at.
      break;
    }
  }
  std::optional<std::string> address;
  for (const auto& a : ev.addresses) {
    // Only an IPv4 address is taken. A host announced with IPv6 alone is listed without an address
    // until a later event brings one.
    if (a.v4) {
      address = a.text;
      break;
    }
  }

  auto it = hosts_.find(name);
  if (it == hosts_.end()) {
    // A new host past the limit is dropped before its instance is recorded, so its goodbye finds
    // nothing to undo. Hosts already in the table are still updated.
    if (hosts_.size() >= kMaxHosts) return;
    it = hosts_.emplace(name, wlan_entry(name, std::move(address), std::move(os_version))).first;
  } else if (!it->second.address) {
    // Only a missing address is filled in; an address already known and the first system version
    // are kept.
    it->second.address = std::move(address);
  }

  // Remember which host the instance lives on, for its goodbye.
  auto prev = instance_host_.find(ev.fullname);
  if (prev != instance_host_.end() && prev->second != name) host_instances_[prev->second].erase(ev.fullname);
  instance_host_[ev.fullname] = name;
  host_instances_[name].insert(ev.fullname);
}

void WifiTable::removed(const mdns::ServiceRemoved& ev) {
  log::debug(kTarget, "🗑️ mDNS scanner removed: {}", ev.service_type);
  auto inst = instance_host_.find(ev.fullname);
  if (inst == instance_host_.end()) return;
  // A copy, because erasing the map entry on the next line destroys the string inst points to.
  std::string host = inst->second;
  instance_host_.erase(inst);
  auto& set = host_instances_[host];
  set.erase(ev.fullname);
  // A host may carry several instances. With two on "ios-a", the first goodbye leaves the entry in
  // the list and the second removes it.
  if (set.empty()) {
    host_instances_.erase(host);
    hosts_.erase(host);
  }
}

std::vector<Scanner> WifiTable::entries() const {
  std::vector<Scanner> list;
  list.reserve(hosts_.size() + 1);
  list.push_back(builtin_entry());
  for (const auto& [k, s] : hosts_) list.push_back(s);
  scanner_list_sort(list);
  return list;
}

// ---- discovery ------------------------------------------------------------------

std::vector<Scanner> discover_wlan_scanners() {
  WifiTable table;  // holds the built-in entry before anything touches the network
  auto browser = mdns::Browser::create();
  if (!browser) {
    log::error(kTarget, "Failed to create mdns daemon: {}", browser.error());
    return table.entries();
  }
  auto queue = (*browser)->browse(std::string(kServiceType));
  if (!queue) {
    log::error(kTarget, "Failed to browse mdns service: {}", queue.error());
    (*browser)->shutdown();
    return table.entries();
  }
  const auto deadline = std::chrono::steady_clock::now() + kBrowseWindow;
  // The clock is checked only between receives, so the browse can outlast its window by up to
  // about one step: a receive begun at 2.9 s may end near 3.4 s. Waiting in steps also lets events
  // be applied as they come.
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = (*queue)->recv_timeout(kRecvStep);
    if (ev) table.apply(*ev);
  }
  auto list = table.entries();
  log::info(kTarget, "📊 WiFi scan complete - Found {} device(s)", list.size());
  (*browser)->shutdown();
  return list;
}

std::optional<std::vector<Scanner>> discover_usb_scanners() {
  std::vector<Scanner> set;
  bool listed = usb::for_each_device([&](usb::Device& dev) {
    auto desc = dev.descriptor();
    // One device that can't be read is passed over without ending the listing.
    if (!desc) return;
    // Either id is enough; a device is skipped only when both differ.
    if (desc->vendor_id != kVendorId && desc->product_id != kProductId) return;
    Scanner entry = usb_entry(usb_device_name(dev, *desc));
    for (const auto& s : set) {
      // Two devices of the same name end up here as one entry, since the other compared fields are
      // the same for every USB entry.
      if (same_scanner(s, entry)) {
        log::warn(kTarget, "Duplicate scanner is found: {}", entry.name);
        return;
      }
    }
    set.push_back(std::move(entry));
  });
  // No value means the listing failed; an empty list means it worked and nothing matched.
  if (!listed) return std::nullopt;
  return set;
}

std::vector<Scanner> list_scanner(const std::optional<std::string>& scanner_type) {
  const ScannerScope scope = parse_scanner_scope(scanner_type);
  std::vector<Scanner> result;
  // The built-in entry comes with the WLAN half, so it is absent for "desktop_only", which also
  // spares the caller the browse window.
  if (scope != ScannerScope::DesktopOnly) {
    auto wifi = discover_wlan_scanners();
    log::info(kTarget, "Found {} WiFi scanners: {}", wifi.size(), model::debug_scanner_list(wifi));
    result.insert(result.end(), wifi.begin(), wifi.end());
  }
  if (scope != ScannerScope::IosOnly) {
    if (auto usb = discover_usb_scanners()) {
      log::info(kTarget, "Found {} USB scanners: {}", usb->size(), model::debug_scanner_list(*usb));
      result.insert(result.end(), usb->begin(), usb->end());
    }
  }
  // The halves were appended WLAN first, and the USB one is still in discovery order, so the whole
  // list needs sorting.
  scanner_list_sort(result);
  return result;
}

void register_scanner_commands(command::CommandBodies& bodies) {
  bodies.list_scanner = [](AppHandlePtr, std::optional<std::string> scanner_type) {
    return list_scanner(scanner_type);
  };
}

}  // namespace pellam::scanners
