// A private folder for one test, removed with what it holds.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pellam::test_support {

// A fresh folder "<temp>/<prefix>-XXXXXX" made by mkdtemp, so parallel test
// processes never share one. Movable: the moved-from object removes nothing.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view prefix = "pellam-test") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed for " + t);
    path = t;
  }
  TempDir(TempDir&& o) noexcept : path(std::exchange(o.path, {})) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace pellam::test_support
