/*
 * Paints the 16 x 16 window icon at compile time and lends it as a view of that constant, which
 * stays valid for the whole run.
 */
#include "context/icon.hpp"

#include <array>

namespace pellam::context {
namespace {

constexpr int kSide = 16;

constexpr std::array<std::uint8_t, kSide * kSide * 4> make_icon() {
  std::array<std::uint8_t, kSide * kSide * 4> px{};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      std::uint8_t r = 0, g = 175, b = 255, a = 255;
      // Faint lighter mark in the middle: a small diamond.
      const int dx = x < 8 ? 7 - x : x - 8;
      const int dy = y < 8 ? 7 - y : y - 8;
      // Columns 7 and 8 both give dx 0, which centres the mark. At y = 7, x = 5 gives 2 + 0 and is
      // inside; x = 4 is not.
      if (dx + dy <= 2) {
        r = 28;
        g = 190;
        b = 255;
      }
      const bool left = x == 0, right = x == kSide - 1, top = y == 0, bottom = y == kSide - 1;
      if ((left || right) && (top || bottom)) {
        a = top ? (left ? 121 : 118) : (left ? 123 : 120);  // soft corners
      } else if (((left || right) && (y == 1 || y == kSide - 2)) || ((top || bottom) && (x == 1 || x == kSide - 2))) {
        // Gives 234 to 238: x = 1, y = 0 yields 235.
        a = static_cast<std::uint8_t>(234 + (x + y) % 5);  // corner neighbours on the rim
      } else if (left || right) {
        a = static_cast<std::uint8_t>(y % 2 ? 254 : 253);
      }
      // Row by row, four bytes a pixel: x = 1, y = 1 starts at byte 68.
      const int i = (y * kSide + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = a;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

IconImage default_window_icon() noexcept {
  return IconImage{std::span<const std::uint8_t>(kIcon), kSide, kSide};
}

}  // namespace pellam::context
