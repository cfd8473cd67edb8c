#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace pellam::context {

// Pixels as RGBA bytes, rows from the top; lent from constant data or owned.
struct IconImage {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> bytes() const noexcept {
    if (const auto* lent = std::get_if<std::span<const std::uint8_t>>(&rgba)) return *lent;
    return std::get<std::vector<std::uint8_t>>(rgba);
  }
  friend bool operator==(const IconImage& a, const IconImage& b) {
    const auto x = a.bytes(), y = b.bytes();
    return a.width == b.width && a.height == b.height && std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
};

// The 16 x 16 light-blue default window icon (1,024 bytes).
IconImage default_window_icon() noexcept;

}  // namespace pellam::context
