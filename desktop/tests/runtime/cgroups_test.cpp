// Where the process's cgroups are, what their CPU quotas and task limits
// say, and the page-call pool under a real task limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/cgroups.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_limits.hpp"
#include "support/child_test.hpp"
#include "waits.hpp"

using namespace std::chrono_literals;
using namespace pellam::runtime;
using pellam::runtime::testing::eventually;
using pellam::runtime::testing::Gate;
namespace fs = std::filesystem;
using pellam::test_support::reported;
using pellam::test_support::run_child_test;

namespace {

// A mixed host: v1 hierarchies for cpu,cpuacct and for pids, a named hierarchy without a
// controller, and a v2 tree beside them. Before the lone dash, the fourth field is the root inside
// the hierarchy and the fifth the mount point; after it come the type, the source and the options
// that name the v1 controllers. Tests index the parsed mounts, so the order of these lines
// matters.
constexpr const char* kHybridMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "31 22 0:28 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
    "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime shared:17 - cgroup cgroup rw,pids\n"
    "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime shared:18 - cgroup cgroup rw,xattr,name=systemd\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:19 - cgroup2 cgroup2 rw,nsdelegate\n";

// Compares as text, which is stricter than comparing paths: a doubled slash would show as a
// difference.
std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

}  // namespace

TEST(Cgroups, MountsAreReadFromMountinfo) {
  // The first extra line has a root other than "/", no optional field before the dash, and a space
  // written as the octal escape \040. The second breaks off after its type.
  const auto mounts = cgroup::parse_mountinfo(std::string(kHybridMountinfo) +
                                              "60 22 0:41 /lab/x /mnt/with\\040space rw - cgroup cgroup rw,pids\n"
                                              "61 22 0:42 / /short rw - cgroup\n");
  // Eight lines go in. The ext4, tmpfs and broken-off ones are dropped, which leaves five.
  // Asserted, because the lines below index into the result.
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0].point, "/sys/fs/cgroup/cpu,cpuacct");
  // The options read "rw,cpu,cpuacct"; the rw flag must not be taken for a controller.
  EXPECT_EQ(mounts[0].controllers, (std::vector<std::string>{"cpu", "cpuacct"}));
  EXPECT_FALSE(mounts[0].unified);
  EXPECT_EQ(mounts[1].controllers, (std::vector<std::string>{"pids"}));
  EXPECT_EQ(mounts[2].controllers, (std::vector<std::string>{"xattr"}));  // a named hierarchy: no controller
  EXPECT_TRUE(mounts[3].unified);
  EXPECT_EQ(mounts[3].point, "/sys/fs/cgroup/unified");
  EXPECT_EQ(mounts[4].point, "/mnt/with space");
  EXPECT_EQ(mounts[4].root, "/lab/x");
}

TEST(Cgroups, TheFoldersGoFromTheOwnCgroupUpToTheHierarchysRoot) {
  struct Row {
    const char* what;
    std::string mountinfo;
    const char* proc_cgroup;
    const char* controller;
    // Innermost folder first, and a v1 hierarchy before the unified one. Whole vectors are
    // compared, so order and repeats count; empty means that no folder applies.
    std::vector<std::string> folders;
  } rows[] = {
      {"hybrid: v1 controller, then the unified tree",
       kHybridMountinfo,
       "12:pids:/user.slice/a.scope\n4:cpu,cpuacct:/user.slice/a.scope\n1:name=systemd:/x\n0::/user.slice/a.scope\n",
       "cpu",
       {"/sys/fs/cgroup/cpu,cpuacct/user.slice/a.scope", "/sys/fs/cgroup/cpu,cpuacct/user.slice",
        "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/unified/user.slice/a.scope", "/sys/fs/cgroup/unified/user.slice",
        "/sys/fs/cgroup/unified"}},
      {"hybrid: pids at the root",
       kHybridMountinfo,
       "12:pids:/\n4:cpu,cpuacct:/a\n0::/\n",
       "pids",
       {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified"}},
      {"controller without a v1 mount",
       "41 31 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "3:cpu:/old\n0::/lab.slice/pellam.service\n",
       "cpu",
       {"/sys/fs/cgroup/lab.slice/pellam.service", "/sys/fs/cgroup/lab.slice", "/sys/fs/cgroup"}},
      {"pure v2",
       "41 31 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/a/b\n",
       "pids",
       {"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
      {"container: the mount shows a part of the tree",
       "50 22 0:40 /docker/abc /sys/fs/cgroup/pids ro - cgroup cgroup rw,pids\n",
       "7:pids:/docker/abc/sub\n",
       "pids",
       {"/sys/fs/cgroup/pids/sub", "/sys/fs/cgroup/pids"}},
      {"container: own cgroup outside what is mounted",
       "50 22 0:40 /docker/abc /sys/fs/cgroup/pids ro - cgroup cgroup rw,pids\n",
       "7:pids:/docker/abcd\n",
       "pids",
       {}},
      {"a name that only starts like the controller", kHybridMountinfo, "9:pidsx:/a\n", "pids", {}},
      {"no cgroups at all", "", "", "cpu", {}},
  };
  for (const auto& row : rows) {
    const auto mounts = cgroup::parse_mountinfo(row.mountinfo);
    const auto memberships = cgroup::parse_proc_cgroup(row.proc_cgroup);
    // The mount's root is cut off the membership path before the rest is put below the mount
    // point: /docker/abc/sub under root /docker/abc gives "sub", then the mount point itself.
    // /docker/abcd shares only the letters, not the folder, and must give nothing.
    EXPECT_EQ(strings(cgroup::folders_for(row.controller, mounts, memberships)), row.folders) << row.what;
  }
}

TEST(Cpus, V1QuotaAndPeriodAreRead) {
  using detail::cpus_of_cfs;
  struct {
    const char* quota;
    const char* period;
    // Quota divided by period, rounded up: 150000/100000 is 1.5 and gives 2, and 1000/1000000
    // still gives 1, so a quota never yields zero CPUs. No value means no bound: a negative or
    // zero quota, a zero period, or text that is empty or not a whole number.
    std::optional<std::size_t> cpus;
  } rows[] = {
      {"-1\n", "100000\n", std::nullopt}, {"150000\n", "100000\n", 2}, {"100000", "100000", 1},
      {"50000\n", "100000\n", 1},         {"400000\n", "100000\n", 4}, {"1000\n", "1000000\n", 1},
      {"", "100000", std::nullopt},       {"150000", "", std::nullopt}, {"150000", "0", std::nullopt},
      {"0", "100000", std::nullopt},      {"-5", "100000", std::nullopt}, {"1.5", "1", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(cpus_of_cfs(r.quota, r.period), r.cpus) << r.quota << "/" << r.period;
}

namespace {

// A cgroup of the test's own for `controller`, made below the root of a
// hierarchy that has it (a v1 mount, else the unified one with the
// controller enabled); removed, children first, at the end.
class TestCgroup {
 public:
  // Success shows as a non-empty dirs_, failure as an empty one with the reason in why_not_.
  // Nothing is thrown or asserted here, so the caller chooses between skipping and failing.
  explicit TestCgroup(const char* controller) {
    if (::geteuid() != 0) {
      why_not_ = "needs root";
      return;
    }
    const auto mounts = cgroup::parse_mountinfo(cgroup::read_small_file("/proc/self/mountinfo"));
    // The process id keeps apart test processes that run at the same time, the counter the objects
    // within one process.
    static std::atomic<int> made{0};
    const std::string name = "pellam-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    for (const auto& m : mounts) {
      if (m.unified || std::find(m.controllers.begin(), m.controllers.end(), controller) == m.controllers.end()) continue;
      // A mount that refuses the mkdir, a read-only one for instance, is passed over and the next
      // is tried.
      if (try_make(fs::path(m.point) / name)) return;
    }
    for (const auto& m : mounts) {
      if (!m.unified) continue;
      // A v2 cgroup gets a controller's files only if its parent lists that controller in
      // cgroup.subtree_control, so this comes before the mkdir. The result is ignored, since the
      // look for the ".max" file decides.
      write(fs::path(m.point) / "cgroup.subtree_control", std::string("+") + controller);
      if (try_make(fs::path(m.point) / name) && fs::exists(dirs_.front() / (std::string(controller) + ".max")))
        return;
      if (!dirs_.empty()) why_not_ = std::string("the unified hierarchy has no ") + controller + " controller here";
    }
    // A more exact reason from an earlier step, such as the mkdir error, is kept.
    if (why_not_.empty()) why_not_ = std::string("no cgroup with the ") + controller + " controller can be made here";
    dirs_.clear();
  }
  ~TestCgroup() {
    // The kernel refuses to remove a cgroup that still has children or live processes, so the
    // inner one goes first. The control files inside need no deleting.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  }
  // A copy would remove the same folders a second time.
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool made() const { return !dirs_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // Only valid once made() is true: back() on an empty vector is undefined.
  const fs::path& dir() const { return dirs_.back(); }

  // A cgroup below the innermost one.
  bool make_child() { return try_make(dir() / "inner"); }

  // Without O_CREAT a missing control file is an error rather than a new file. The text goes out
  // in one call, and a short write counts as failure.
  static bool write(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }
  // Writes to the innermost cgroup, so its target changes after make_child().
  bool set(const char* file, const std::string& text) { return write(dir() / file, text); }

 private:
  bool try_make(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      why_not_ = "mkdir " + dir.string() + ": " + std::error_code(errno, std::generic_category()).message();
      return false;
    }
    // Recorded only after the mkdir succeeded, so the destructor removes nothing that this object
    // did not make.
    dirs_.push_back(dir);
    return true;
  }
  std::vector<fs::path> dirs_;
  std::string why_not_;
};

// The mask is inherited across fork and exec, so a child test starts with the same count as its
// parent.
std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace

// Disabled in ordinary runs; the test below starts it in a child that sits in a prepared cgroup.
// The leading newline puts the report on a line of its own for the parent to find.
TEST(CgroupChild, DISABLED_ReportsUsableCpus) { std::printf("\ncpus %zu\n", usable_cpus()); }

TEST(Cpus, AV1QuotaAlongThePathBoundsTheCpus) {
  // The tightest quota on the path wins at whichever level it stands: with a period of 100000,
  // 300000 above 100000 is 3 above 1 and gives 1.
  struct Row {
    const char* outer_quota;
    const char* inner_quota;  // the process's own cgroup
    std::size_t cpus;
  } rows[] = {
      {"-1", "150000", 2},
      {"150000", "-1", 2},
      {"300000", "100000", 1},
      {"-1", "-1", 0},  // the affinity's
  };
  {
    // Decides once whether the rows can run, as the cpu.cfs_* files exist only on v1. The probe is
    // removed at the end of this block.
    TestCgroup probe("cpu");
    if (!probe.made() || probe.dir().string().find("unified") != std::string::npos || fs::exists(probe.dir() / "cpu.max"))
      GTEST_SKIP() << (probe.made() ? "this machine's cpu controller is on the unified hierarchy" : probe.why_not());
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.outer_quota) + " above " + row.inner_quota);
    TestCgroup cg("cpu");
    ASSERT_TRUE(cg.made()) << cg.why_not();
    ASSERT_TRUE(cg.set("cpu.cfs_period_us", "100000"));
    ASSERT_TRUE(cg.set("cpu.cfs_quota_us", row.outer_quota));
    // The outer quota must be written before this line, since set() reaches only the inner cgroup
    // from here on.
    ASSERT_TRUE(cg.make_child());
    ASSERT_TRUE(cg.set("cpu.cfs_period_us", "100000"));
    ASSERT_TRUE(cg.set("cpu.cfs_quota_us", row.inner_quota));
    const auto run = run_child_test("CgroupChild.DISABLED_ReportsUsableCpus", &cg.dir());
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
    // A quota cannot add CPUs: on a machine with one usable CPU, the rows that say 2 expect 1.
    const std::size_t expected = row.cpus ? std::min(row.cpus, affinity_cpus()) : affinity_cpus();
    EXPECT_EQ(reported(run.out, "cpus"), expected) << run.out;
  }
}

namespace {

// Five times the task limit of 400 that both callers set, so one thread for each call cannot fit.
constexpr int kBurst = 2000;
constexpr int kOtherThreads = 48;  // what a web process or GLib may still want

}  // namespace

// Run by the tests below in a process under a task limit: a burst of calls
// that wait, as calls on a silent cloud do, through the real page-call pool.
TEST(CgroupChild, DISABLED_ABurstOfPageCallsUnderATaskLimit) {
  // Static: the jobs may outlive a failed assertion; the process ends then.
  static Gate gate;
  static std::atomic<int> running{0}, done{0};
  // A failed ASSERT returns at once; this still opens the gate for the pool threads that wait on
  // it.
  struct Release {
    ~Release() { gate.release(); }
  } release_on_return;
  // Every call must be accepted, though most have to queue until a thread is free.
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(page_calls().spawn([] {
      ++running;
      gate.wait();
      ++done;
    }));
  // The pool grows until the budget stops it, well short of the limit (or,
  // were it unbounded, until it nears the limit).
  ASSERT_TRUE(eventually([&] {
    // The second condition ends the wait for a pool that outgrows its budget: 352 running and 48
    // others make 400.
    return thread_budget().held() >= thread_budget().allowed_to_page() || running.load() + kOtherThreads >= 400;
  }));
  // Read while the gate is shut, so the pool's threads are still held by their jobs.
  const std::size_t threads = page_calls().thread_count();
  std::printf("\nallowed %zu\npage %zu\nrunning %d\n", thread_budget().allowed(), threads, running.load());
  // Room is left for others: plain threads can still be made.
  std::vector<std::thread> others;
  for (int i = 0; i < kOtherThreads; ++i) {
    try {
      // They wait on the same gate, so all 48 exist at once beside the pool.
      others.emplace_back([] { gate.wait(); });
    } catch (const std::system_error& e) {
      // Records the failure without returning, so that the gate is still opened and the threads
      // already made are joined; destroying a joinable std::thread ends the process.
      ADD_FAILURE() << "thread " << i << " beside the pool could not be made: " << e.what();
      break;
    }
  }
  // A call made now waits for a thread and runs once one is free.
  static Notify cheap;
  ASSERT_TRUE(page_calls().spawn([] { cheap.notify_one(); }));
  gate.release();
  EXPECT_TRUE(cheap.wait_for(120s));
  ASSERT_TRUE(eventually([] { return done.load() == kBurst; }));
  for (auto& t : others) t.join();
  std::printf("\ndone %d\n", done.load());
}

TEST(TaskLimit, ABurstOfCallsInAPidsCgroupLeavesTheProcessAliveAndRunsEveryCall) {
  TestCgroup cg("pids");
  if (!cg.made()) GTEST_SKIP() << cg.why_not();
  // pids.max counts threads as well as processes, and thread creation beyond it fails. The value
  // must match the 400 in the child test and in the checks below.
  ASSERT_TRUE(cg.set("pids.max", "400"));
  const auto run = run_child_test("CgroupChild.DISABLED_ABurstOfPageCallsUnderATaskLimit", &cg.dir());
  // A child killed by a signal, as after an uncaught exception, has no exit status to read, so
  // this is checked first.
  ASSERT_TRUE(WIFEXITED(run.status)) << "the process died: status " << run.status << "\n" << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_EQ(reported(run.out, "done"), std::size_t(kBurst)) << run.out;
  const auto page = reported(run.out, "page");
  ASSERT_TRUE(page) << run.out;
  EXPECT_GT(*page, 100u) << "calls that wait should still run side by side";
  // At most 351 pool threads pass: 351 and 48 make 399.
  EXPECT_LT(*page + kOtherThreads, 400u) << run.out;
}

namespace {
// As an ordinary user with a task limit of 400 (root is not held to it).
void become_limited_user() {
  const rlimit rl{400, 400};
  const gid_t nogroup = 65534;
  // The order matters: changing groups needs root, so setuid comes last. The limit counts every
  // task of the user, not just this process's. Exit code 121 tells the parent that the switch
  // failed.
  if (::setrlimit(RLIMIT_NPROC, &rl) != 0 || ::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 ||
      ::setuid(65534) != 0)
    ::_exit(121);
}
}  // namespace

TEST(TaskLimit, ABurstOfCallsUnderTheUsersTaskLimitLeavesTheProcessAliveAndRunsEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The child runs as nobody: it must be able to run this binary.
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // access() answers for root here, so the permission bit for others is checked as well.
  if (::access(exe, R_OK | X_OK) != 0 || (fs::status(exe).permissions() & fs::perms::others_exec) == fs::perms::none)
    GTEST_SKIP() << "the test binary is not executable by others";
  const auto run = run_child_test("CgroupChild.DISABLED_ABurstOfPageCallsUnderATaskLimit", nullptr, become_limited_user);
  // Failing to switch user says nothing about the pool, so it skips the test.
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 121) GTEST_SKIP() << "cannot become nobody here";
  ASSERT_TRUE(WIFEXITED(run.status)) << "the process died: status " << run.status << "\n" << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_EQ(reported(run.out, "done"), std::size_t(kBurst)) << run.out;
  const auto page = reported(run.out, "page");
  ASSERT_TRUE(page) << run.out;
  EXPECT_LT(*page + kOtherThreads, 400u) << run.out;
}
