// Shared fixtures of the offline store tests: a private temporary folder,
// the store opened in it, and the sqlite3 shell as an independent reader.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "apphandle/recording_app.hpp"
#include "offline/db.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace pellam::offline::testing {

using test_support::RecordingApp;
using test_support::run_shell;
using test_support::shell_quote;
using test_support::ShellResult;

// A private folder of the offline store tests.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("pellam-offline") {}
};

// The sqlite3 shell on the file; output in its default list mode. It waits
// for a lock the program holds, as the program waits for the shell's.
inline ShellResult sqlite3_shell(const std::filesystem::path& file, const std::string& sql) {
  return run_shell("sqlite3 -batch -cmd '.timeout 10000' " + shell_quote(file.string()) + " " + shell_quote(sql) +
                   " 2>&1");
}

// An opened store under its own temporary base folder.
struct Store {
  TempDir dir;
  DbPool pool;
  std::filesystem::path file;

  static Store open() {
    TempDir d;
    auto p = init_offline_db_at(d.path);
    if (!p) throw std::runtime_error("store did not open: " + p.error().to_string());
    auto f = store_folder(d.path) / "pellam.sqlite";
    return Store{std::move(d), std::move(*p), f};
  }
  ShellResult sql(const std::string& s) const { return sqlite3_shell(file, s); }
};

}  // namespace pellam::offline::testing
