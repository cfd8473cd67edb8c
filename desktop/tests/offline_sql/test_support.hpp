// Shared fixtures of the offline store tests: a private temporary folder,
// the store opened in it, and the sqlite3 shell as an independent reader.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "offline_sql/db.hpp"

namespace pellam::offline::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellam-offline-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct ShellResult {
  int status;
  std::string out;
};

// Runs a shell command line, returning its exit status and standard output.
inline ShellResult run_shell(const std::string& cmd) {
  ShellResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The sqlite3 shell on the file; output in its default list mode.
inline ShellResult sqlite3_shell(const std::filesystem::path& file, const std::string& sql) {
  return run_shell("sqlite3 -batch " + shell_quote(file.string()) + " " + shell_quote(sql) + " 2>&1");
}

// An opened store under its own temporary base folder.
struct Store {
  TempDir dir;
  DbPool pool;
  std::filesystem::path file;

  static Store open() {
    TempDir d;
    auto p = init_offline_db_at(d.path());
    if (!p) throw std::runtime_error("store did not open: " + p.error().to_string());
    auto f = store_folder(d.path()) / "pellam.sqlite";
    return Store{std::move(d), std::move(*p), f};
  }
  ShellResult sql(const std::string& s) const { return sqlite3_shell(file, s); }
};

// An application handle that records the events sent to the page.
class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), payload});
  }
  void request_exit(int) override {}
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace pellam::offline::testing
