// USB devices through libusb: one context per enumeration, string
// descriptors read with our own 100 ms control transfers (libusb's string
// helpers wait a whole second), and the kernel's cached strings in sysfs for
// devices the user may not open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellam::usb {

struct DeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t manufacturer_index = 0;
  std::uint8_t product_index = 0;
};

// An opened device; closed when destroyed.
class OpenDevice {
 public:
  virtual ~OpenDevice() = default;
  // String descriptor 0: the language ids. Empty optional on a failed read.
  virtual std::optional<std::vector<std::uint16_t>> languages() = 0;
  // String `index` in `language`, decoded from UTF-16LE. Empty optional on a
  // failed read or a descriptor that does not decode.
  virtual std::optional<std::string> string(std::uint8_t index, std::uint16_t language) = 0;
};

// One device of the list; valid during the enumeration callback only.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::optional<DeviceDescriptor> descriptor() = 0;
  // Empty when the device cannot be opened (no permission, gone).
  virtual std::unique_ptr<OpenDevice> open() = 0;
  // The kernel's "manufacturer" / "product" attribute of the device's sysfs
  // folder (/sys/bus/usb/devices/<bus>-<ports>); empty when unreadable.
  virtual std::optional<std::string> sysfs_string(const char* attribute) = 0;
};

// Time-out of each string descriptor request.
inline constexpr unsigned kStringTimeoutMs = 100;

// Creates a context, lists the devices and calls `visit` for each in list
// order; frees list and context before returning. False when the context or
// the list cannot be had (`visit` not called).
bool for_each_device(const std::function<void(Device&)>& visit);

// Parses a string descriptor as received (`received` bytes). The length byte
// must be even, at least 2 and within what arrived; type must be STRING.
std::optional<std::string> parse_string_descriptor(const std::uint8_t* data, int received);
std::optional<std::vector<std::uint16_t>> parse_language_descriptor(const std::uint8_t* data, int received);

}  // namespace pellam::usb
