// Get of a ~5 MB script through the asset store (4,096-byte streaming
// buffers) against one-shot BrotliDecoderDecompress of the same stream, and
// the allocation count of a lookup.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "context/assets.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace pellam::context;
using Clock = std::chrono::steady_clock;

int main() {
  // Script-like text: repeated identifiers with varying numbers.
  std::string js;
  unsigned seed = 12345;
  while (js.size() < 5 * 1024 * 1024) {
    seed = seed * 1103515245u + 12345u;
    js += "export function f" + std::to_string(seed % 5000) + "(a, b) { return a * " +
          std::to_string(seed % 977) + " + b.value" + std::to_string(seed % 31) + "; }\n";
  }
  std::vector<unsigned char> stored(BrotliEncoderMaxCompressedSize(js.size()));
  std::size_t stored_len = stored.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, js.size(), reinterpret_cast<const uint8_t*>(js.data()),
                             &stored_len, stored.data()))
    return 1;
  stored.resize(stored_len);

  static const Displacement disps[] = {{0, 0}};
  const AssetEntry entries[] = {{"/assets/index.js", stored}};
  const AssetStore store(AssetTable{42, disps, entries}, {}, {});

  constexpr int kRounds = 20;
  double ours = 0, baseline = 0;
  std::vector<unsigned char> out(js.size());
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto got = store.get("/assets/index.js");
    auto t1 = Clock::now();
    std::size_t out_len = out.size();
    const auto r = BrotliDecoderDecompress(stored.size(), stored.data(), &out_len, out.data());
    auto t2 = Clock::now();
    if (!got || got->size() != js.size() || r != BROTLI_DECODER_RESULT_SUCCESS || out_len != js.size()) {
      std::fprintf(stderr, "decompression mismatch\n");
      return 1;
    }
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    baseline += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }

  const std::size_t before = g_allocations.load();
  const AssetEntry* hit = nullptr;
  for (int i = 0; i < 100000; ++i) hit = store.find(i % 2 ? "/assets/index.js" : "/assets/missing.js");
  const std::size_t lookup_allocs = g_allocations.load() - before;

  std::printf("asset Get of %zu bytes (%zu stored): %.2f ms; one-shot BrotliDecoderDecompress: %.2f ms; ratio %.2f\n",
              js.size(), stored.size(), ours / kRounds, baseline / kRounds, ours / baseline);
  std::printf("allocations in 100000 lookups: %zu (hit %s)\n", lookup_allocs, hit ? "yes" : "no");
  return lookup_allocs == 0 ? 0 : 1;
}
