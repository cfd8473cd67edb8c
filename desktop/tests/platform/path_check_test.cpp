// The page's path check against real files, folders, links and modes, and
// on a share that stops answering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/path_check.hpp"
#include "runtime/bounded.hpp"
#include "support/stalling_share.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using pellam::platform::check_path;

TEST(PathCheck, KindsAndTheExecutableBit) {
  pellam::test_support::TempDir tmp("pellam-path");
  const fs::path prog = tmp.path / "scanner", data = tmp.path / "notes.txt", dir = tmp.path / "dir";
  std::ofstream(prog) << "#!/bin/sh\n";
  std::ofstream(data) << "x";
  fs::create_directory(dir);
  ::chmod(prog.c_str(), 0755);
  ::chmod(data.c_str(), 0644);
  ::chmod(dir.c_str(), 0755);  // searchable, still not a program
  fs::create_symlink(prog, tmp.path / "link-to-prog");
  fs::create_symlink(tmp.path / "gone", tmp.path / "dangling");

  struct Case {
    std::string path;
    bool absolute, exists;
    std::string kind;
    bool executable;
  } cases[] = {
      {prog.string(), true, true, "file", true},
      {(tmp.path / "link-to-prog").string(), true, true, "file", true},
      {data.string(), true, true, "file", false},
      {dir.string(), true, true, "folder", false},
      {(tmp.path / "dangling").string(), true, false, "", false},
      {(tmp.path / "missing").string(), true, false, "", false},
      {"/dev/null", true, true, "other", false},
      {"relative/path", false, false, "", false},
      {"", false, false, "", false},
  };
  for (const auto& c : cases) {
    auto r = check_path(c.path);
    EXPECT_EQ(r.absolute, c.absolute) << c.path;
    EXPECT_EQ(r.exists, c.exists) << c.path;
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.executable, c.executable) << c.path;
  }
  EXPECT_EQ(pellam::platform::to_json(check_path(prog.string())).dump(),
            R"({"absolute":true,"executable":true,"exists":true,"kind":"file"})");
}

// The page's check within its bound: a path that is there, one that is not,
// and one the kernel answers nothing about, each on a share whose one folder
// stops answering. What could not be looked at is never told as missing; on
// a share that has stopped, the checks are given up within the bound, and
// once its stuck looks are at their cap refused at once, with the same words.
TEST(PathCheck, WithinItsBoundAPathIsThereMissingOrNotChecked) {
  using pellam::platform::check_path_within;
  using pellam::test_support::StallingShare;
  pellam::test_support::TempDir tmp("pellam-path-share");
  StallingShare share(tmp.path, "/asleep", {.stalled = true});
  if (share.skipped()) GTEST_SKIP() << share.why_not();
  ASSERT_TRUE(share.up()) << share.why_not();
  fs::create_directories(share.source() / "awake" / "projects");
  fs::create_directories(share.source() / "asleep" / "projects");
  std::ofstream(share.source() / "awake" / "notes.txt") << "x";
  // What answers gets a loaded machine's time; what cannot, a short bound.
  const auto answering = [] { return pellam::runtime::Bound::within(std::chrono::seconds(60)); };
  const auto asleep = [] { return pellam::runtime::Bound::within(std::chrono::milliseconds(300)); };

  struct Case {
    std::string path;
    bool answers;
    bool exists;
    std::string kind, unchecked;
  } cases[] = {
      {(share.mount() / "awake" / "projects").string(), true, true, "folder", ""},
      {(share.mount() / "awake" / "gone").string(), true, false, "", ""},
      {(share.mount() / "awake" / "notes.txt" / "deeper").string(), true, false, "", ""},
      {"/" + std::string(5000, 'x'), true, false, "", "File name too long"},
      {(share.mount() / "asleep" / "projects").string(), false, false, "", "the share does not answer"},
  };
  for (const auto& c : cases) {
    auto r = check_path_within(c.path, c.answers ? answering() : asleep());
    EXPECT_EQ(r.exists, c.exists) << c.path.substr(0, 80);
    EXPECT_EQ(r.kind, c.kind) << c.path.substr(0, 80);
    EXPECT_EQ(r.unchecked, c.unchecked) << c.path.substr(0, 80);
    EXPECT_TRUE(r.absolute);
  }
  EXPECT_EQ(pellam::platform::to_json(check_path_within((share.mount() / "asleep").string(), asleep())).dump(),
            R"({"absolute":true,"executable":false,"exists":false,"kind":"","uncheckedBecause":"the share does not answer"})");

  // Pressed again and again: past the share's cap nothing more waits there.
  const auto cap = pellam::runtime::kStuckCapPerFileSystem;
  for (std::size_t i = 0; i < cap + 4; ++i)
    EXPECT_EQ(check_path_within((share.mount() / "asleep" / "projects").string(), asleep()).unchecked,
              "the share does not answer")
        << i;
  EXPECT_EQ(pellam::runtime::stuck_calls_on_device(pellam::runtime::file_system_of(share.mount())).count(), cap);
  // A path on another file system is still looked at.
  EXPECT_EQ(check_path_within(tmp.path.string(), answering()).kind, "folder");

  ASSERT_TRUE(share.wake());
  // The looks left behind end once the share answers; then it is looked at again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (check_path_within((share.mount() / "asleep" / "projects").string(), asleep()).kind != "folder" &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(check_path_within((share.mount() / "asleep" / "projects").string(), answering()).kind, "folder");
}
