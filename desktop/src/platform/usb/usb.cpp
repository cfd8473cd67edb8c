/*
 * Walks the USB devices of a short-lived libusb context and hands each to a callback through the
 * Device interface. From there a caller can read the numeric descriptor, open the device for its
 * strings, or take the strings the kernel holds in sysfs without opening anything. Replies to
 * string requests go through one header check before they are decoded as text or as language ids.
 * The wrappers borrow from the enumeration, so a device and whatever was opened from it must be
 * gone when the callback returns.
 */
#include "platform/usb/usb.hpp"

#include <libusb.h>

#include <fstream>
#include <string_view>

#include "runtime/cpu_places.hpp"
#include "util/text.hpp"

namespace pellam::usb {
namespace {

constexpr std::uint8_t kDescriptorTypeString = 0x03;

// The descriptor's payload, or nothing when its header is not sound.
std::optional<std::string_view> string_payload(const std::uint8_t* data, int received) {
  // A reply of 4 bytes, 04 03 09 04, passes and gives the payload 09 04. Bytes received beyond the
  // stated length are ignored; a negative count, libusb's error code, fails the first test.
  if (received < 2) return std::nullopt;
  const int length = data[0];
  if (length < 2 || length % 2 != 0 || length > received) return std::nullopt;
  if (data[1] != kDescriptorTypeString) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data) + 2, static_cast<std::size_t>(length - 2));
}

class LibusbOpenDevice final : public OpenDevice {
 public:
  explicit LibusbOpenDevice(libusb_device_handle* h) : h_(h) {}
  ~LibusbOpenDevice() override { libusb_close(h_); }

  std::optional<std::vector<std::uint16_t>> languages() override {
    std::uint8_t buf[255];
    int r = request(0, 0, buf);
    if (r < 0) return std::nullopt;
    return parse_language_descriptor(buf, r);
  }

  std::optional<std::string> string(std::uint8_t index, std::uint16_t language) override {
    std::uint8_t buf[255];
    int r = request(index, language, buf);
    if (r < 0) return std::nullopt;
    return parse_string_descriptor(buf, r);
  }

 private:
  // `buf` is a reference to the whole array, so sizeof gives 255, not a pointer's size. The
  // request's value holds the descriptor type in the high byte and the index in the low one: index
  // 2 gives 0x0302.
  int request(std::uint8_t index, std::uint16_t language, std::uint8_t (&buf)[255]) {
    runtime::OffCpu off;  // a device may take its time to answer
    return libusb_control_transfer(h_, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                   static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language, buf,
                                   sizeof buf, kStringTimeoutMs);
  }
  libusb_device_handle* h_;
};

class LibusbDevice final : public Device {
 public:
  explicit LibusbDevice(libusb_device* d) : d_(d) {}

  std::optional<DeviceDescriptor> descriptor() override {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(d_, &desc) != LIBUSB_SUCCESS) return std::nullopt;
    return DeviceDescriptor{desc.idVendor, desc.idProduct, desc.iManufacturer, desc.iProduct};
  }

  std::unique_ptr<OpenDevice> open() override {
    libusb_device_handle* h = nullptr;
    if (libusb_open(d_, &h) != LIBUSB_SUCCESS || h == nullptr) return nullptr;
    return std::make_unique<LibusbOpenDevice>(h);
  }

  std::optional<std::string> sysfs_string(const char* attribute) override {
    // Ports 4 and 2 on bus 1 make the name 1-4.2. A root hub has no port numbers, so n is 0 and
    // nothing is read for it.
    std::uint8_t ports[8];
    int n = libusb_get_port_numbers(d_, ports, sizeof ports);
    if (n <= 0) return std::nullopt;
    std::string name = std::to_string(libusb_get_bus_number(d_)) + "-";
    for (int i = 0; i < n; ++i) {
      if (i > 0) name += '.';
      name += std::to_string(ports[i]);
    }
    std::ifstream in("/sys/bus/usb/devices/" + name + "/" + attribute);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return util::to_valid_utf8(line);
  }

 private:
  libusb_device* d_;
};

}  // namespace

std::optional<std::string> parse_string_descriptor(const std::uint8_t* data, int received) {
  auto payload = string_payload(data, received);
  if (!payload) return std::nullopt;
  return util::decode_utf16le(*payload);
}

std::optional<std::vector<std::uint16_t>> parse_language_descriptor(const std::uint8_t* data, int received) {
  auto payload = string_payload(data, received);
  if (!payload) return std::nullopt;
  std::vector<std::uint16_t> langs;
  // Low byte first: 09 04 becomes 0x0409.
  for (std::size_t i = 0; i + 1 < payload->size(); i += 2)
    langs.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>((*payload)[i]) |
                                               (static_cast<unsigned char>((*payload)[i + 1]) << 8)));
  return langs;
}

bool for_each_device(const std::function<void(Device&)>& visit) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS) return false;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    libusb_exit(ctx);
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) {
    LibusbDevice dev(list[i]);
    visit(dev);
  }
  // The 1 also drops the list's reference on each device, which LibusbDevice never adds to.
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return true;
}

}  // namespace pellam::usb
