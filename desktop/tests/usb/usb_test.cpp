// USB discovery against umockdev: testbed devices are enumerated by the real
// libusb, and an ioctl handler answers their string descriptor requests the
// way usbfs does (submit, reap, discard). Runs under umockdev-wrapper.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_usbfs.hpp"
#include "log/capture.hpp"
#include "scanners/scanners.hpp"

namespace pellam::scanners {
namespace {

using test_support::Bytes;
using test_support::DeviceSpec;
using test_support::FakeUsbfs;
using test_support::string_descriptor;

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
