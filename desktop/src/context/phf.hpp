// Hash-and-displace perfect-hash index shared by the asset table, the
// per-page hash map and the build-time packer that chooses the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "context/siphash.hpp"

namespace pellam::context {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
  friend bool operator==(const Displacement&, const Displacement&) = default;
};

struct PhfHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

inline PhfHashes phf_hash(std::uint64_t hash_key, std::string_view key) noexcept {
  const Hash128 h = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

inline std::uint32_t phf_displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) noexcept {
  return d2 + f1 * d1 + f2;  // wraps modulo 2^32 on purpose
}

// The only slot that may hold `key`; the caller still compares the key.
// Nothing for an empty map.
inline std::optional<std::size_t> phf_slot(std::uint64_t hash_key, std::span<const Displacement> disps,
                                           std::size_t entries, std::string_view key) noexcept {
  if (disps.empty() || entries == 0) return std::nullopt;
  const PhfHashes h = phf_hash(hash_key, key);
  const Displacement& d = disps[h.g % disps.size()];
  return phf_displace(h.f1, h.f2, d.d1, d.d2) % entries;
}

}  // namespace pellam::context
