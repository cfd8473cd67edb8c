// discover_usb_scanners ("desktop_only") over 64 fake devices, 4 of them
// matching, against a bare libusb loop that lists the devices and reads each
// descriptor (no opening). The matching devices' string requests are what
// the difference pays for. Target: under 20x the bare loop.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_report.hpp"
#include "fake_usbfs.hpp"
#include "scanners/scanners.hpp"

namespace {

using pellam::bench::best_seconds;

int bare_libusb_loop() {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return -1;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  int seen = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) == 0) ++seen;
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return seen;
}

}  // namespace

int main(int, char** argv) {
  if (std::getenv("UMOCKDEV_DIR") == nullptr && std::getenv("PELLAM_BENCH_WRAPPED") == nullptr) {
    // Never on the machine's real devices: re-run under the wrapper.
    setenv("PELLAM_BENCH_WRAPPED", "1", 1);
    // A sanitizer build must accept the preloaded library before its own.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
    execlp("umockdev-wrapper", "umockdev-wrapper", argv[0], static_cast<char*>(nullptr));
    std::puts("umockdev-wrapper not found: skipped");
    return 0;
  }
  using namespace pellam::test_support;
  FakeUsbfs usb;
  const Bytes english{0x04, 0x03, 0x09, 0x04};
  for (int port = 1; port <= 64; ++port) {
    const bool matching = port % 16 == 0;
    DeviceSpec wanted{.vendor = static_cast<std::uint16_t>(matching ? 0x35e3 : 0x1000 + port),
                    .product = static_cast<std::uint16_t>(0x0100 + port),
                    .i_manufacturer = 1,
                    .i_product = 2};
    wanted.strings = {{0, english}, {1, string_descriptor(u"Maker")},
                    {2, string_descriptor(u"Scanner " + std::u16string(1, static_cast<char16_t>(u'A' + port / 16)))}};
    usb.add(port, std::move(wanted));
  }
  std::size_t found = 0;
  const double t_ours = best_seconds(5, [&] { found = pellam::scanners::discover_usb_scanners().value_or(std::vector<pellam::model::Scanner>{}).size(); });
  int seen = 0;
  const double t_bare = best_seconds(5, [&] { seen = bare_libusb_loop(); });
  std::printf("devices: %d listed, %zu matching found\n", seen, found);
  std::printf("discover_usb_scanners: %8.2f ms\n", t_ours * 1e3);
  std::printf("bare libusb loop     : %8.2f ms\n", t_bare * 1e3);
  std::printf("ratio ours/bare time : %.2f (target: below 20)\n", t_ours / t_bare);
  pellam::bench::report("discover_usb_scanners 64 devices / bare libusb loop (time)", t_ours / t_bare, 20, true);
  return found == 4 ? 0 : 1;
}
