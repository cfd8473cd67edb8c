// The tray icons a kill -9 leaves in the runtime folder, swept at the next
// start: real files and real processes, dead and running.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "shell/tray.hpp"
#include "support/temp_dir.hpp"

extern char** environ;
namespace fs = std::filesystem;
using pellam::shell::remove_stale_tray_icons;

namespace {

constexpr const char* kId = "dental.norvik.pellam.app";

// A process that has ended and been reaped: its pid runs nothing.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A running copy of this program (a fork of the test), or with `other` a
// running process of another program (sleep).
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(bool other = false) {
    if (other) {
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
      EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
      // Until it has exec'd, the child still runs this program.
      const auto self = fs::read_symlink("/proc/self/exe");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::error_code ec;
      while (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == self &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::string icon(pid_t pid) { return std::string(kId) + "-tray-" + std::to_string(pid) + ".png"; }

void touch(const fs::path& p) { std::ofstream(p) << "png"; }

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(TrayLeftovers, OnlyIconsOfEndedProcessesGo) {
  pellam::test_support::TempDir tmp("pellam-tray");
  const fs::path& dir = tmp.path;
  const pid_t dead = ended_pid();
  const pid_t dead2 = ended_pid();
  Sleeper alive, reused(true);
  ASSERT_GT(alive.pid, 0);
  ASSERT_GT(reused.pid, 0);
  const std::string d = std::to_string(dead);

  std::set<std::string> stay = {
      icon(alive.pid),   // a running copy of this program
      icon(::getpid()),  // ours
      // Not this program's naming pattern.
      "other.app-tray-" + d + ".png",
      std::string(kId) + "-tray-" + d + ".png.tmp",
      std::string(kId) + "-tray-" + d + ".PNG",
      std::string(kId) + "-tray-" + d + "x.png",
      std::string(kId) + "-tray-0" + d + ".png",
      std::string(kId) + "-tray--" + d + ".png",
      std::string(kId) + "-tray-+" + d + ".png",
      std::string(kId) + "-tray-.png",
      std::string(kId) + "-tray-99999999999999999999.png",
      std::string(kId) + ".sock",
  };
  for (auto& n : stay) touch(dir / n);
  // Ended, or its pid now runs another program.
  const std::set<std::string> gone = {icon(dead), icon(dead2), icon(reused.pid)};
  for (auto& n : gone) touch(dir / n);
  // A folder and a link named like an ended process's icon: not files it wrote.
  pellam::test_support::TempDir outside("pellam-tray-target");
  touch(outside.path / "target");
  const pid_t dead3 = ended_pid(), dead4 = ended_pid();
  fs::create_directory(dir / icon(dead3));
  fs::create_symlink(outside.path / "target", dir / icon(dead4));
  stay.insert({icon(dead3), icon(dead4)});

  EXPECT_EQ(remove_stale_tray_icons(dir, kId), gone.size());
  EXPECT_EQ(names(dir), stay);
  EXPECT_TRUE(fs::exists(outside.path / "target"));
  // Nothing more to do the second time.
  EXPECT_EQ(remove_stale_tray_icons(dir, kId), 0u);
}

TEST(TrayLeftovers, AFolderThatCannotBeReadIsLeftAlone) {
  EXPECT_EQ(remove_stale_tray_icons("/nonexistent/pellam-runtime", kId), 0u);
}
