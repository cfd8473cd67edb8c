// What a call stuck on one share costs every other bounded file call: 1,000
// bounded stats and a digest set of 1,000 files on the local disk, with
// 1,000 mounts in the table, while a call on some other file system is
// stuck (ours) against the same work with nothing stuck (baseline). The
// mounts are made in a mount namespace of this process's own; without root
// the table is the machine's and the figures say so.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waits.hpp"
#include "transfer/transfer.hpp"

namespace fs = std::filesystem;
using namespace pellam;

namespace {

using runtime::testing::Gate;

// One call given up on a file system of its own, still inside its call
// until the gate opens.
std::shared_ptr<Gate> stick_one() {
  auto gate = std::make_shared<Gate>();
  while (runtime::default_stuck_calls().count() == 0)
    (void)runtime::run_bounded(runtime::Bound::within(std::chrono::milliseconds(5)).on_device(~std::uint64_t{0} - 7),
                               [gate] {
                                 gate->wait();
                                 return 1;
                               });
  return gate;
}

void unstick(std::shared_ptr<Gate>& gate) {
  if (!gate) return;
  gate->release();
  gate.reset();
  while (runtime::default_stuck_calls().count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The baseline's twin of that call: one in a call of the same pool that is
// not given up, so both sides run with the same threads, one of them busy,
// and differ only in a call counted as stuck. Without it the side after a
// release has a spare idle thread, which moves its hand-offs by more than
// the mount table ever cost.
struct Parked {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::thread waiter;
  Parked() {
    std::atomic<bool> inside{false};
    waiter = std::thread([gate = gate, &inside] {
      (void)runtime::run_bounded(runtime::Bound::within(std::chrono::hours(1)).on_device(~std::uint64_t{0} - 8),
                                 [gate, &inside] {
                                   inside = true;
                                   gate->wait();
                                   return 1;
                                 });
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Parked() {
    gate->release();
    waiter.join();
  }
};

}  // namespace

int main() {
  constexpr int kMounts = 1000, kFiles = 1000, kRounds = 15;
  std::string t = (fs::temp_directory_path() / "pellam-boundedbench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  const bool own_ns = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  int mounted = 0;
  if (own_ns) {
    for (int i = 0; i < kMounts; ++i) {
      const fs::path m = dir / "m" / std::to_string(i);
      fs::create_directories(m);
      if (::mount("none", m.c_str(), "tmpfs", 0, "size=16k") == 0) ++mounted;
    }
  }
  std::printf("bounded calls: %d mounts made in a namespace of our own%s\n", mounted,
              own_ns ? "" : " (no root or no namespace: the machine's own table)");
  const fs::path folder = dir / "files";
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(folder / (std::to_string(i) + ".stl"));
    std::ofstream(files.back()) << "file " << i;
  }
  transfer::detail::set_hash_time_limit_for_tests(std::chrono::minutes(10));

  std::shared_ptr<Gate> gate;
  std::optional<Parked> parked;
  // The figure is CPU time, all threads': what a table read cost was work.
  // Each call hands off to a pool thread and back, and how soon a thread is
  // woken moves the wall time of 1,000 calls by up to 3x either way on an
  // idle machine; that is shown beside it.
  std::vector<double> wall_stuck, wall_none;
  const auto measured = [](auto work, std::vector<double>& wall) {
    return [work, &wall] {
      const auto t0 = bench::Clock::now();
      const double cpu = bench::cpu_time_once(work);
      wall.push_back(bench::seconds_since(t0));
      return cpu;
    };
  };
  const auto stats = [&] {
    for (const auto& f : files)
      if (!runtime::stat_within(f, runtime::Bound::reading())) std::abort();
  };
  const auto digests = [&] {
    if (transfer::hash_local_files(folder).size() != files.size()) std::abort();
  };
  const auto stuck = [&](auto work) {
    return [&, work] {
      parked.reset();
      if (!gate) gate = stick_one();
      return work();
    };
  };
  const auto none = [&](auto work) {
    return [&, work] {
      unstick(gate);
      if (!parked) parked.emplace();
      return work();
    };
  };
  const std::size_t reads0 = runtime::mount_table_reads();
  bench::Paired st, set;
  if (!bench::paired_rounds(kRounds, stuck(measured(stats, wall_stuck)), none(measured(stats, wall_none)), st))
    return 1;
  const double stats_wall = bench::median(wall_stuck) / bench::median(wall_none);
  wall_stuck.clear();
  wall_none.clear();
  if (!bench::paired_rounds(kRounds, stuck(measured(digests, wall_stuck)), none(measured(digests, wall_none)), set))
    return 1;
  const double digests_wall = bench::median(wall_stuck) / bench::median(wall_none);
  unstick(gate);
  parked.reset();
  const std::string with = std::to_string(mounted) + " mounts";
  bench::print_spread("1,000 bounded stats", st);
  bench::print_spread("digest set of 1,000 files", set);
  std::printf("mount table reads over the %d rounds of each: %zu\n", kRounds + 1, runtime::mount_table_reads() - reads0);
  bool met = bench::report("1,000 bounded stats, " + with + ": a call stuck elsewhere / nothing stuck (CPU time)",
                           st.round_ratio_median(), 1.5, true);
  bench::report_info("the same, wall time (medians)", stats_wall);
  met &= bench::report("digest set of 1,000 files, " + with + ": a call stuck elsewhere / nothing stuck (CPU time)",
                       set.round_ratio_median(), 1.5, true);
  bench::report_info("the same, wall time (medians)", digests_wall);
  if (own_ns)
    for (int i = 0; i < kMounts; ++i) ::umount2((dir / "m" / std::to_string(i)).c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(dir, ec);
  (void)met;
  return 0;
}
