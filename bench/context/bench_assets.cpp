// Get of a ~5 MB script through the asset store (4,096-byte streaming
// buffers) against one-shot BrotliDecoderDecompress of the same stream, and
// the allocation count of a lookup.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "context/assets.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

// Replaces the program's global operator new, so library code built on it is counted too, array
// new included. Direct malloc calls are not. Relaxed order is enough because the counter guards no
// other data.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion, so a request for 0 bytes asks for
  // 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace pellam::context;

int main() {
  // Script-like text: repeated identifiers with varying numbers.
  std::string js;
  unsigned seed = 12345;
  while (js.size() < 5 * 1024 * 1024) {
    // A fixed seed and unsigned wrap-around at 2^32 give the same text on each run. The first step
    // turns 12345 into 3554416254, so the first line is function f1254 with factor 370 and field
    // value26.
    seed = seed * 1103515245u + 12345u;
    js += "export function f" + std::to_string(seed % 5000) + "(a, b) { return a * " +
          std::to_string(seed % 977) + " + b.value" + std::to_string(seed % 31) + "; }\n";
  }
  std::vector<unsigned char> stored(BrotliEncoderMaxCompressedSize(js.size()));
  // In and out: the encoder reads it as the buffer's capacity and leaves the compressed length in
  // it. The buffer is cut to that length before the asset table refers to it.
  std::size_t stored_len = stored.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, js.size(), reinterpret_cast<const uint8_t*>(js.data()),
                             &stored_len, stored.data()))
    return 1;
  stored.resize(stored_len);

  static const Displacement disps[] = {{0, 0}};
  const AssetEntry entries[] = {{"/assets/index.js", stored}};
  const AssetStore store(AssetTable{42, disps, entries}, {}, {});

  constexpr int kRounds = 31;
  bool same = true;
  pellam::bench::Paired p;
  pellam::bench::paired_rounds(
      kRounds,
      [&] {
        const auto t0 = pellam::bench::Clock::now();
        auto got = store.get("/assets/index.js");
        const double t = pellam::bench::seconds_since(t0);
        // Compared after the clock has stopped, so checking 5 MB byte by byte stays out of the
        // time. `same` never turns true again after one bad round.
        same = same && got && got->size() == js.size() && std::equal(got->begin(), got->end(), js.begin());
        return t;
      },
      [&] {
        // A fresh buffer, as a Get must return one; sized exactly, which
        // only the baseline knows.
        std::size_t out_len = js.size();
        // The clock starts before the allocation, because the store's Get also pays for its result
        // buffer.
        const auto t0 = pellam::bench::Clock::now();
        std::unique_ptr<unsigned char[]> out(new unsigned char[out_len]);
        const auto r = BrotliDecoderDecompress(stored.size(), stored.data(), &out_len, out.get());
        const double t = pellam::bench::seconds_since(t0);
        same = same && r == BROTLI_DECODER_RESULT_SUCCESS && out_len == js.size();
        return t;
      },
      p);
  if (!same) {
    std::fprintf(stderr, "decompression mismatch\n");
    return 1;
  }
  std::printf("asset Get of %zu bytes (%zu stored) against one-shot BrotliDecoderDecompress\n", js.size(),
              stored.size());
  pellam::bench::print_spread("asset Get", p);
  pellam::bench::report("asset Get / one-shot Brotli decode (time)", p.ratio_median(), 1.1, true);

  // Read after the earlier output and decoding, so the difference covers the lookup loop alone.
  const std::size_t before = g_allocations.load();
  const AssetEntry* hit = nullptr;
  // Odd i looks up the stored path and even i a missing one, so both outcomes are counted. The
  // last i is 99999, which leaves `hit` set when the stored path is found.
  for (int i = 0; i < 100000; ++i) hit = store.find(i % 2 ? "/assets/index.js" : "/assets/missing.js");
  const std::size_t lookup_allocs = g_allocations.load() - before;

  std::printf("allocations in 100000 lookups: %zu (hit %s)\n", lookup_allocs, hit ? "yes" : "no");
  // One allocation in the loop is enough to fail the run. The time ratio is only reported and
  // doesn't affect the exit status.
  return lookup_allocs == 0 ? 0 : 1;
}
