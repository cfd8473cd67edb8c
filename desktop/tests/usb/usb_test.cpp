// USB discovery against umockdev: testbed devices are enumerated by the real
// libusb, and an ioctl handler answers their string descriptor requests the
// way usbfs does (submit, reap, discard). Runs under umockdev-wrapper.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <functional>
#include <memory>

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "scanners/scanners.hpp"

namespace pellam::scanners {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes string_descriptor(std::u16string_view s) {
  Bytes d{static_cast<std::uint8_t>(2 + 2 * s.size()), 0x03};
  for (char16_t c : s) {
    d.push_back(static_cast<std::uint8_t>(c & 0xFF));
    d.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return d;
}

// What one device answers. A missing string index stalls the request (no
// answer, the host times out and discards it).
struct DeviceSpec {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint8_t i_manufacturer = 0;
  std::uint8_t i_product = 0;
  bool has_node = true;
  std::map<std::uint8_t, Bytes> strings;  // index 0: the language list
  std::string sysfs_manufacturer;
  std::string sysfs_product;
};

class FakeUsbfs {
 public:
  FakeUsbfs() {
    testbed_ = umockdev_testbed_new();
    EXPECT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakeUsbfs() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (auto* h : handlers_) g_object_unref(h);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_object_unref(testbed_);
  }

  // Adds the device as bus 1, port `port`; its node is /dev/bus/usb/001/<port+1>.
  void add(int port, DeviceSpec spec) {
    const int devnum = port + 1;
    const std::string node = fmt::format("/dev/bus/usb/001/{:03}", devnum);
    Bytes desc{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
               static_cast<std::uint8_t>(spec.vendor & 0xFF), static_cast<std::uint8_t>(spec.vendor >> 8),
               static_cast<std::uint8_t>(spec.product & 0xFF), static_cast<std::uint8_t>(spec.product >> 8),
               0x00, 0x01, spec.i_manufacturer, spec.i_product, 0x00, 0x01,
               // one configuration with one interface
               0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
               0x09, 0x04, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00};
    std::string hex;
    for (auto b : desc) hex += fmt::format("{:02x}", b);
    std::string text = fmt::format(
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-{port}\n"
        "{node_line}"
        "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM={devnum:03}\n"
        "A: busnum=1\nA: devnum={devnum}\nA: idVendor={vendor:04x}\nA: idProduct={product:04x}\nA: speed=480\n"
        "{manufacturer}{product_attr}"
        "H: descriptors={hex}\n",
        fmt::arg("port", port), fmt::arg("devnum", devnum), fmt::arg("vendor", spec.vendor),
        fmt::arg("product", spec.product), fmt::arg("hex", hex),
        // Without the N: line the node does not exist: opening fails.
        fmt::arg("node_line", (spec.has_node ? fmt::format("N: {}\n", node.substr(5)) : std::string()) +
                                  fmt::format("E: DEVNAME={}\n", node)),
        fmt::arg("manufacturer", spec.sysfs_manufacturer.empty() ? "" : "A: manufacturer=" + spec.sysfs_manufacturer + "\n"),
        fmt::arg("product_attr", spec.sysfs_product.empty() ? "" : "A: product=" + spec.sysfs_product + "\n"));
    GError* err = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, text.c_str(), &err)) << (err ? err->message : "");
    if (!spec.has_node) return;
    auto dev = std::make_unique<Device>();
    dev->spec = std::move(spec);
    Device* raw = dev.get();
    {
      std::lock_guard lk(mu_);
      devices_[node] = std::move(dev);
    }
    // The handler's signals run in the context it was attached from.
    std::atomic<bool> done = false;
    bool ok = false;
    g_main_context_invoke(ctx_, +[](gpointer p) -> gboolean {
      auto* job = static_cast<std::function<void()>*>(p);
      (*job)();
      return G_SOURCE_REMOVE;
    }, new std::function<void()>([&, raw, node] {
      UMockdevIoctlBase* h = umockdev_ioctl_base_new();
      g_signal_connect(h, "handle-ioctl", G_CALLBACK(&FakeUsbfs::on_ioctl), raw);
      GError* e = nullptr;
      ok = umockdev_testbed_attach_ioctl(testbed_, node.c_str(), h, &e);
      if (e) g_error_free(e);
      handlers_.push_back(h);
      done = true;
    }));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ok);
  }

  int ioctls(int port) {
    std::lock_guard lk(mu_);
    auto it = devices_.find(fmt::format("/dev/bus/usb/001/{:03}", port + 1));
    return it == devices_.end() ? 0 : it->second->ioctl_count.load();
  }
  int transfers(int port) {
    std::lock_guard lk(mu_);
    auto it = devices_.find(fmt::format("/dev/bus/usb/001/{:03}", port + 1));
    return it == devices_.end() ? 0 : it->second->submit_count.load();
  }

 private:
  struct Device {
    DeviceSpec spec;
    std::deque<gulong> reapable;  // client addresses of finished URBs
    std::atomic<int> ioctl_count = 0;
    std::atomic<int> submit_count = 0;
  };

  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* dev = static_cast<Device*>(user);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    ++dev->ioctl_count;
    if (request == USBDEVFS_SUBMITURB) {
      ++dev->submit_count;
      // The argument is the URB's address; the URB holds the buffer's.
      GError* err = nullptr;
      UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
      auto* urb = urb_data ? reinterpret_cast<usbdevfs_urb*>(urb_data->data) : nullptr;
      UMockdevIoctlData* buf =
          urb ? umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), urb->buffer_length, &err)
              : nullptr;
      if (buf == nullptr) {
        if (err) g_error_free(err);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      const std::uint8_t* setup = buf->data;
      const std::uint8_t index = setup[2];
      const bool get_string = setup[0] == 0x80 && setup[1] == 0x06 && setup[3] == 0x03;
      const int want = setup[6] | (setup[7] << 8);
      auto it = dev->spec.strings.find(index);
      if (get_string && it != dev->spec.strings.end()) {
        const int n = std::min<int>(want, static_cast<int>(it->second.size()));
        std::memcpy(buf->data + 8, it->second.data(), static_cast<std::size_t>(n));
        urb->actual_length = n;
        urb->status = 0;
        dev->reapable.push_back(urb_data->client_addr);
      }
      // else: stalled, nothing to reap until the host discards it
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
      if (dev->reapable.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
      }
      gulong addr = dev->reapable.front();
      dev->reapable.pop_front();
      GError* err = nullptr;
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof addr, &err);
      if (slot == nullptr) {
        if (err) g_error_free(err);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      std::memcpy(slot->data, &addr, sizeof addr);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    if (request == USBDEVFS_DISCARDURB) {
      GError* err = nullptr;
      UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
      if (urb_data != nullptr) {
        reinterpret_cast<usbdevfs_urb*>(urb_data->data)->status = -ENOENT;
        reinterpret_cast<usbdevfs_urb*>(urb_data->data)->actual_length = 0;
        dev->reapable.push_back(urb_data->client_addr);
      } else if (err) {
        g_error_free(err);
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    return FALSE;  // everything else: umockdev's default
  }

  UMockdevTestbed* testbed_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::vector<UMockdevIoctlBase*> handlers_;
};

const Bytes kEnglish{0x04, 0x03, 0x09, 0x04};

std::vector<std::string> names(const std::vector<Scanner>& list) {
  std::vector<std::string> out;
  for (auto& s : list) out.push_back(s.name);
  return out;
}

TEST(UsbDiscovery, MatchesVendorOrProductAndNamesByBestString) {
  FakeUsbfs usb;
  usb.add(1, {.vendor = 0x35e3, .product = 0x0001, .i_manufacturer = 1, .i_product = 2,
              .strings = {{0, kEnglish}, {1, string_descriptor(u"Maker")}, {2, string_descriptor(u"Dorvan Pro")}}});
  usb.add(2, {.vendor = 0x1234, .product = 0xcad2, .i_manufacturer = 1, .i_product = 0,
              .strings = {{0, kEnglish}, {1, string_descriptor(u"Only Maker")}}});
  usb.add(3, {.vendor = 0x1234, .product = 0x5678, .i_manufacturer = 1, .i_product = 2,
              .strings = {{0, kEnglish}, {1, string_descriptor(u"Other")}}});
  log::Capture cap;
  auto list = list_scanner(std::string("desktop_only"));
  EXPECT_EQ(names(list), (std::vector<std::string>{"Dorvan Pro", "Only Maker"}));
  for (auto& s : list) {
    EXPECT_EQ(s.product_type, "Dorvan2");
    EXPECT_EQ(s.scanner_type, "Desktop");
    EXPECT_EQ(s.connection, "USB");
    EXPECT_TRUE(s.is_connected);
  }
  EXPECT_EQ(usb.ioctls(3), 0);  // a device that does not match is never opened
  EXPECT_TRUE(cap.contains("Found 2 USB scanners: [Scanner { device_id: None, product_type: \"Dorvan2\""));
  EXPECT_FALSE(cap.contains("WiFi"));
}

TEST(UsbDiscovery, SameProductTwiceGivesOneEntryAndOneWarning) {
  FakeUsbfs usb;
  for (int port : {1, 2})
    usb.add(port, {.vendor = 0x35e3, .product = 0x0002, .i_product = 2,
                   .strings = {{0, kEnglish}, {2, string_descriptor(u"Twin")}}});
  log::Capture cap;
  auto list = discover_usb_scanners();
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"Twin"}));
  int warnings = 0;
  for (auto& l : cap.lines())
    if (l.level == log::Level::Warn && l.message == "Duplicate scanner is found: Twin") ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST(UsbDiscovery, UnreadableStringsFallBackToTheHexId) {
  FakeUsbfs usb;
  // empty language list
  usb.add(1, {.vendor = 0x35e3, .product = 0x0a1b, .i_product = 2,
              .strings = {{0, Bytes{0x02, 0x03}}, {2, string_descriptor(u"Hidden")}}});
  // odd length, length beyond what arrived, unpaired surrogate
  usb.add(2, {.vendor = 0x35e3, .product = 0x0b01, .i_manufacturer = 1, .i_product = 2,
              .strings = {{0, kEnglish}, {1, Bytes{0x05, 0x03, 'a', 0, 'b'}}, {2, Bytes{0x10, 0x03, 'a', 0}}}});
  usb.add(3, {.vendor = 0x35e3, .product = 0x0b02, .i_product = 2,
              .strings = {{0, kEnglish}, {2, Bytes{0x06, 0x03, 0x00, 0xD8, 'a', 0}}}});
  // iProduct 0: the manufacturer string
  usb.add(4, {.vendor = 0x35e3, .product = 0x0b03, .i_manufacturer = 1, .i_product = 0,
              .strings = {{0, kEnglish}, {1, string_descriptor(u"Maker Only")}}});
  auto list = discover_usb_scanners();
  ASSERT_TRUE(list);
  auto got = names(*list);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0A1B", "0B01", "0B02", "Maker Only"}));
}

TEST(UsbDiscovery, StalledDeviceCostsAtMostThreeTimeOuts) {
  FakeUsbfs usb;
  // Every request stalls: languages, then nothing more (no language).
  usb.add(1, {.vendor = 0x35e3, .product = 0x0c01, .i_manufacturer = 1, .i_product = 2});
  // Language answers, both strings stall.
  usb.add(2, {.vendor = 0x35e3, .product = 0x0c02, .i_manufacturer = 1, .i_product = 2, .strings = {{0, kEnglish}}});
  const auto start = std::chrono::steady_clock::now();
  auto list = discover_usb_scanners();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(list);
  auto got = names(*list);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0C01", "0C02"}));
  EXPECT_EQ(usb.transfers(1), 1);
  EXPECT_EQ(usb.transfers(2), 3);
  // Four requests time out at 100 ms each; the bound is generous for a
  // loaded machine (libusb's own string helper would wait 1 s per request).
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(UsbDiscovery, UnopenableDeviceTakesTheKernelsStringsElseTheHexId) {
  FakeUsbfs usb;
  usb.add(1, {.vendor = 0x35e3, .product = 0x0a1b, .has_node = false});
  usb.add(2, {.vendor = 0x35e3, .product = 0x0d01, .has_node = false, .sysfs_manufacturer = "Kernel Maker"});
  usb.add(3, {.vendor = 0x35e3, .product = 0x0d02, .has_node = false, .sysfs_manufacturer = "Kernel Maker",
              .sysfs_product = "Kernel Product"});
  auto list = discover_usb_scanners();
  ASSERT_TRUE(list);
  auto got = names(*list);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0A1B", "Kernel Maker", "Kernel Product"}));
}

}  // namespace
}  // namespace pellam::scanners
