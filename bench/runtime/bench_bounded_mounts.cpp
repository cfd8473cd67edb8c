// What a call stuck on one share costs every other bounded file call: 1,000
// bounded stats and a digest set of 1,000 files on the local disk, with
// 1,000 mounts in the table, while a call on some other file system is
// stuck (ours) against the same work with nothing stuck (baseline). The
// mounts are made in a mount namespace of this process's own; without root
// the table is the machine's and the figures say so.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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

}  // namespace

int main() {
  constexpr int kMounts = 1000, kFiles = 1000, kRounds = 7;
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
  const auto stats = [&] {
    return bench::time_once([&] {
      for (const auto& f : files)
        if (!runtime::stat_within(f, runtime::Bound::reading())) std::abort();
    });
  };
  const auto digests = [&] {
    return bench::time_once([&] {
      if (transfer::hash_local_files(folder).size() != files.size()) std::abort();
    });
  };
  const auto stuck = [&](auto work) {
    return [&, work] {
      if (!gate) gate = stick_one();
      return work();
    };
  };
  const auto none = [&](auto work) {
    return [&, work] {
      unstick(gate);
      return work();
    };
  };
  const std::size_t reads0 = runtime::mount_table_reads();
  bench::Paired st, set;
  if (!bench::paired_rounds(kRounds, stuck(stats), none(stats), st) ||
      !bench::paired_rounds(kRounds, stuck(digests), none(digests), set))
    return 1;
  unstick(gate);
  const std::string with = std::to_string(mounted) + " mounts";
  bench::print_spread("1,000 bounded stats", st);
  bench::print_spread("digest set of 1,000 files", set);
  std::printf("mount table reads over the %d rounds of each: %zu\n", kRounds + 1, runtime::mount_table_reads() - reads0);
  bool met = bench::report("1,000 bounded stats, " + with + ": a call stuck elsewhere / nothing stuck (time)",
                           st.round_ratio_median(), 1.5, true);
  met &= bench::report("digest set of 1,000 files, " + with + ": a call stuck elsewhere / nothing stuck (time)",
                       set.round_ratio_median(), 1.5, true);
  if (own_ns)
    for (int i = 0; i < kMounts; ++i) ::umount2((dir / "m" / std::to_string(i)).c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(dir, ec);
  (void)met;
  return 0;
}
