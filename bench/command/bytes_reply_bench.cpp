// The get_file_content reply writer on a 64 MB file against a plain memcpy
// of the same bytes (the least any reply path must do).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "command/invocation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 64u << 20;
  std::vector<std::uint8_t> file(kSize);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < kSize; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(file.data() + i, &v, 8);
  }
  const std::size_t text_size = pellam::command::bytes_json_array_size(file);
  std::vector<std::uint8_t> copy(kSize);
  std::string out(text_size, '\0');
  volatile char sink = 0;

  const double t_memcpy = best_seconds(5, [&] {
    std::memcpy(copy.data(), file.data(), kSize);
    sink = sink + static_cast<char>(copy[kSize / 2]);
  });
  // The same with a fresh destination, as a reply that allocates must.
  const double t_memcpy_fresh = best_seconds(5, [&] {
    std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[kSize]);
    std::memcpy(dst.get(), file.data(), kSize);
    sink = sink + static_cast<char>(dst[kSize / 2]);
  });
  const double t_size = best_seconds(5, [&] { sink = sink + static_cast<char>(pellam::command::bytes_json_array_size(file)); });
  const double t_write = best_seconds(5, [&] {
    pellam::command::write_bytes_json_array(file, out.data());
    sink = sink + out[text_size / 2];
  });
  const double t_full = best_seconds(5, [&] {
    std::string s = pellam::command::bytes_to_json_array(file);
    sink = sink + s[s.size() / 2];
  });

  const double mb = static_cast<double>(kSize) / (1 << 20);
  std::printf("input: %.0f MB of random bytes, JSON text %.1f MB\n", mb, static_cast<double>(text_size) / (1 << 20));
  std::printf("memcpy                        : %8.1f MB/s\n", mb / t_memcpy);
  std::printf("memcpy to a fresh buffer      : %8.1f MB/s\n", mb / t_memcpy_fresh);
  std::printf("bytes_json_array_size         : %8.1f MB/s (input)\n", mb / t_size);
  std::printf("write_bytes_json_array        : %8.1f MB/s (input)\n", mb / t_write);
  std::printf("bytes_to_json_array (sizing + allocation + write): %8.1f MB/s (input)\n", mb / t_full);
  std::printf("ratio writer/memcpy time      : %.2f\n", t_write / t_memcpy);
  std::printf("ratio full/fresh memcpy time  : %.2f\n", t_full / t_memcpy_fresh);
  return 0;
}
