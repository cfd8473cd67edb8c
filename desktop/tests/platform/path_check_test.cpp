// The page's path check against real files, folders, links and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/path_check.hpp"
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
