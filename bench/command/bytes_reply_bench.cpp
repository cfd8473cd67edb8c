// The get_file_content reply writer on a 64 MiB file against a memcpy of the
// text it produces (the least any path that hands that text on must do).
// Both sides write into a fresh buffer, as a reply must.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "command/invocation.hpp"

int main() {
  namespace b = pellam::bench;
  constexpr std::size_t kSize = 64u << 20;
  std::vector<std::uint8_t> file(kSize);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < kSize; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(file.data() + i, &v, 8);
  }
  const std::string text = pellam::command::bytes_to_json_array(file);
  volatile char sink = 0;

  b::Paired fresh;
  b::paired_rounds(
      15,
      [&] {
        return b::time_once([&] {
          std::string s = pellam::command::bytes_to_json_array(file);
          sink = sink + s[s.size() / 2];
        });
      },
      [&] {
        return b::time_once([&] {
          std::unique_ptr<char[]> dst(new char[text.size()]);
          std::memcpy(dst.get(), text.data(), text.size());
          sink = sink + dst[text.size() / 2];
        });
      },
      fresh);
  // The same into buffers already in memory: the writer's own cost.
  std::string warm(pellam::command::bytes_json_array_max_size(kSize), '\0');
  std::string warm_copy(text.size(), '\0');
  b::Paired hot;
  b::paired_rounds(
      15,
      [&] {
        return b::time_once([&] {
          pellam::command::write_bytes_json_array(file, warm.data());
          sink = sink + warm[text.size() / 2];
        });
      },
      [&] {
        return b::time_once([&] {
          std::memcpy(warm_copy.data(), text.data(), text.size());
          sink = sink + warm_copy[text.size() / 2];
        });
      },
      hot);

  std::printf("input: %zu MiB of random bytes, JSON text %.1f MiB\n", kSize >> 20,
              static_cast<double>(text.size()) / (1 << 20));
  b::print_spread("bytes reply (fresh buffer) vs memcpy of its text", fresh);
  b::print_spread("bytes writer (warm buffer) vs memcpy of its text", hot);
  b::report("bytes reply writer / memcpy of its text (time)", fresh.ratio_median(), 2.0, true);
  return 0;
}
