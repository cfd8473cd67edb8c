// load_exocad_config on a document of the built-in size versus expat with
// empty handlers on the same bytes. Prints both times, their ratio and the
// peak heap use of one load.
//   bench_exocad_config_load [document.xml]   (default: the built-in document when
//   linked, else the generated one)
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "exocad_config/config.hpp"
#include "exocad_builtin_database.hpp"

namespace {
// Heap bytes now held through operator new, and the highest that total has been since the last
// reset. Memory taken straight from malloc isn't included.
std::atomic<long long> g_live{0}, g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  // fetch_add returns the total before the addition, so the size is added once more to get the new
  // one: 1000 live plus a 64-byte block gives 1064.
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  // Raises the peak without a lock. A failed exchange reloads `peak`, and the loop ends once the
  // stored value is at least `now`.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
}
void note_free(void* p) {
  // Uses the block's usable size, as note_alloc does, so each block takes off what it added. It
  // must run before free, while the block is still valid to ask about.
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

using pellam::bench::best_seconds;
using pellam::bench::expat_empty;

}  // namespace

int main(int argc, char** argv) {
  std::string doc;
  std::string source;
  if (argc > 1) {
    source = argv[1];
  } else {
    auto b = exocad_builtin_database();
    doc.assign(reinterpret_cast<const char*>(b.data()), b.size());
    source = "built-in document";
  }
  if (doc.empty()) {
    // A path on the command line leaves `doc` empty until here. An unreadable file and an empty
    // one both end in the error below.
    std::ifstream in(source, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    doc = ss.str();
  }
  if (doc.empty()) {
    std::fprintf(stderr, "bench_exocad_config_load: cannot read %s\n", source.c_str());
    return 1;
  }
  // A view into `doc`, which must stay unchanged and alive for the loads that follow.
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(doc.data()), doc.size());

  // An untimed load that proves the document is accepted, since the timed loads ignore their
  // result. The expat check below does the same for the baseline.
  auto first = pellam::exocad_config::load_exocad_config(bytes);
  if (!first) {
    std::fprintf(stderr, "bench_exocad_config_load: %s\n", first.error().c_str());
    return 1;
  }
  if (!expat_empty(doc)) {
    std::fprintf(stderr, "bench_exocad_config_load: expat rejects the document\n");
    return 1;
  }

  constexpr int kRuns = 15;
  double expat_s = best_seconds(kRuns, [&] { expat_empty(doc); });
  double load_s = best_seconds(kRuns, [&] { auto c = pellam::exocad_config::load_exocad_config(bytes); });

  // Drops the peak to the current level, otherwise the high mark of earlier loads would remain.
  // `first` and `doc` are still held and count in `before`, so they cancel out: 3 MiB live and a
  // peak of 5 MiB give 2 MiB for the load.
  g_peak.store(g_live.load());
  long long before = g_live.load();
  { auto c = pellam::exocad_config::load_exocad_config(bytes); }
  long long peak = g_peak.load() - before;

  std::printf("exocad load: %s, %zu bytes\n", source.c_str(), doc.size());
  std::printf("  expat, empty handlers : %8.3f ms\n", expat_s * 1e3);
  std::printf("  load_exocad_config    : %8.3f ms\n", load_s * 1e3);
  std::printf("  ratio load/expat      : %8.2f (target <= 2)\n", load_s / expat_s);
  // Prints met or not met against a limit of 2. The exit status stays 0 either way.
  pellam::bench::report("load_exocad_config / expat (time)", load_s / expat_s, 2, true);
  std::printf("  peak heap of one load : %8.1f KiB (%.2f x document)\n", peak / 1024.0,
              static_cast<double>(peak) / static_cast<double>(doc.size()));
  return 0;
}
