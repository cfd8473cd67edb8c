// Benchmark figures: ours against a baseline, run side by side in
// alternating rounds, compared by their medians so a neighbour's burst on a
// shared machine moves one round rather than the result.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace pellam::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double time_once(F&& f) {
  const auto t0 = Clock::now();
  f();
  return seconds_since(t0);
}

// CPU seconds of the whole process, all its threads: work done, without the
// time a thread only waited to be woken.
inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
template <class F>
double cpu_time_once(F&& f) {
  const double t0 = cpu_seconds();
  f();
  return cpu_seconds() - t0;
}

// The fastest of `runs` runs of f, in seconds: for figures of a few
// milliseconds, where one pass is too short for a neighbour to disturb
// every run.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, time_once(f));
  return best;
}
template <class F>
double best_microseconds(int runs, F&& f) {
  return best_seconds(runs, f) * 1e6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds per round of each side and the per-round ratios.
struct Paired {
  std::vector<double> ours, base, ratio;
  double ours_median() const { return median(ours); }
  double base_median() const { return median(base); }
  double ratio_median() const { return median(ours) / median(base); }
  // The median of the per-round ratios: each pairs two runs next to each
  // other in time, so a slow stretch of the machine moves both sides.
  double round_ratio_median() const { return median(ratio); }
  double ratio_min() const { return ratio.empty() ? 0 : *std::min_element(ratio.begin(), ratio.end()); }
  double ratio_max() const { return ratio.empty() ? 0 : *std::max_element(ratio.begin(), ratio.end()); }
};

// Runs ours and the baseline `rounds` times each, alternating which goes
// first. Each callable returns its own seconds (so set-up can stay outside
// the timed part) or a negative value on failure, which stops the run.
// One unrecorded round of each side comes first (caches, first connection,
// first use of large pages).
template <class Ours, class Base>
bool paired_rounds(int rounds, Ours&& ours, Base&& base, Paired& out) {
  if (ours() < 0 || base() < 0) return false;
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = ours();
      b = base();
    } else {
      b = base();
      a = ours();
    }
    if (a < 0 || b < 0) return false;
    out.ours.push_back(a);
    out.base.push_back(b);
    out.ratio.push_back(a / b);
  }
  return true;
}

// Peak resident set of this process (or of its waited-for children), bytes.
inline double peak_rss_bytes(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

// One line per figure, gathered by run-all.sh into its table:
//   RESULT|<benchmark>|<value>|<target>|met or not met
// Every ratio is our time over the baseline's, so lower is better. `at_most`
// says whether the value must stay at or below the target (time ratios,
// memory) or reach at least the target (shares of events or calls that
// arrived).
inline bool report(const std::string& name, double value, double target, bool at_most, const char* unit = "x") {
  const bool met = at_most ? value <= target : value >= target;
  std::printf("RESULT|%s|%.2f%s|%s %.2f%s|%s\n", name.c_str(), value, unit, at_most ? "<=" : ">=", target, unit,
              met ? "met" : "not met");
  std::fflush(stdout);
  return met;
}

// A figure that must lie in [lo, hi]: the smallest and largest of its runs.
inline bool report_between(const std::string& name, double smallest, double largest, double lo, double hi,
                           const char* unit) {
  const bool met = smallest >= lo && largest <= hi;
  std::printf("RESULT|%s|%.2f..%.2f%s|%.2f to %.2f%s|%s\n", name.c_str(), smallest, largest, unit, lo, hi, unit,
              met ? "met" : "not met");
  std::fflush(stdout);
  return met;
}

// A figure the work sets no target for (shown beside one that has).
inline void report_info(const std::string& name, double value, const char* unit = "x") {
  std::printf("RESULT|%s|%.2f%s|-|-\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// The per-round spread of a paired run, printed beside its result.
inline void print_spread(const std::string& name, const Paired& p) {
  std::printf("%s: median ours %.3f ms, baseline %.3f ms over %zu rounds; ratio %.2f (rounds %.2f..%.2f)\n",
              name.c_str(), p.ours_median() * 1e3, p.base_median() * 1e3, p.ours.size(), p.ratio_median(),
              p.ratio_min(), p.ratio_max());
}

}  // namespace pellam::bench
