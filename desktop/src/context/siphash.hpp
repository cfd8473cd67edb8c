// SipHash-1-3 with the 128-bit output: one compression round per message
// block, three finalisation rounds. Used by the perfect-hash asset index.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pellam::context {

struct Hash128 {
  std::uint64_t h1;  // first output word (bytes 0..7, little-endian)
  std::uint64_t h2;  // second output word (bytes 8..15)
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data) noexcept;

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash13_128(k0, k1,
                       std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

}  // namespace pellam::context
