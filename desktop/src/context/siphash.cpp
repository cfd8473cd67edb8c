/*
 * Computes a keyed 128-bit hash by folding the input into four 64-bit words, eight bytes at a
 * time. phf_hash cuts the result into the group and slot numbers of the perfect-hash tables, so a
 * change to any step here invalidates displacements chosen with the old result.
 */
#include "context/siphash.hpp"

#include <bit>

namespace pellam::context {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Reads byte by byte, so alignment and host byte order don't matter; n must be at most 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data) noexcept {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // 128-bit output variant

  const std::size_t full = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(data.data() + i, 8));
  // The last block carries the 0 to 7 leftover bytes plus the length modulo 256 in its top byte:
  // 11 bytes leave three here, under 0x0b.
  const std::uint64_t last =
      load_le(data.data() + full, data.size() - full) | (std::uint64_t{data.size() & 0xff} << 56);
  s.compress(last);

  s.v2 ^= 0xee;
  for (int i = 0; i < 3; ++i) s.round();
  const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) s.round();
  const std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

}  // namespace pellam::context
