// A umockdev testbed of USB devices whose string descriptor requests are
// answered the way usbfs does (submit, reap, discard). Needs the process to
// run under umockdev-wrapper.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace pellam::test_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes string_descriptor(std::u16string_view s) {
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
    if (!umockdev_in_mock_environment()) throw std::runtime_error("run under umockdev-wrapper");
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
  void add(int port, DeviceSpec wanted) {
    const int devnum = port + 1;
    const std::string node = fmt::format("/dev/bus/usb/001/{:03}", devnum);
    Bytes desc{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
               static_cast<std::uint8_t>(wanted.vendor & 0xFF), static_cast<std::uint8_t>(wanted.vendor >> 8),
               static_cast<std::uint8_t>(wanted.product & 0xFF), static_cast<std::uint8_t>(wanted.product >> 8),
               0x00, 0x01, wanted.i_manufacturer, wanted.i_product, 0x00, 0x01,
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
        fmt::arg("port", port), fmt::arg("devnum", devnum), fmt::arg("vendor", wanted.vendor),
        fmt::arg("product", wanted.product), fmt::arg("hex", hex),
        // Without the N: line the node does not exist: opening fails.
        fmt::arg("node_line", (wanted.has_node ? fmt::format("N: {}\n", node.substr(5)) : std::string()) +
                                  fmt::format("E: DEVNAME={}\n", node)),
        fmt::arg("manufacturer", wanted.sysfs_manufacturer.empty() ? "" : "A: manufacturer=" + wanted.sysfs_manufacturer + "\n"),
        fmt::arg("product_attr", wanted.sysfs_product.empty() ? "" : "A: product=" + wanted.sysfs_product + "\n"));
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &err))
      throw std::runtime_error(err ? err->message : "umockdev_testbed_add_from_string failed");
    if (!wanted.has_node) return;
    auto dev = std::make_unique<Device>();
    dev->wanted = std::move(wanted);
    Device* raw = dev.get();
    {
      std::lock_guard lk(mu_);
      devices_[node] = std::move(dev);
    }
    // The handler's signals run in the context it was attached from.
    std::atomic<bool> done = false;
    bool ok = false;
    g_main_context_invoke(ctx_, +[](gpointer p) -> gboolean {
      std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(p));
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
    if (!ok) throw std::runtime_error("cannot attach the ioctl handler to " + node);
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
    DeviceSpec wanted;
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
      auto it = dev->wanted.strings.find(index);
      if (get_string && it != dev->wanted.strings.end()) {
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

}  // namespace pellam::test_support
