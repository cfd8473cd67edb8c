// Shared fixtures of the offline store tests: a private temporary folder,
// the store opened in it, and the sqlite3 shell as an independent reader.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "apphandle/recording_app.hpp"
#include <nlohmann/json.hpp>

#include "offline/db.hpp"
#include "offline/profile.hpp"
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

// A project as the page sends it, and the profile creations need.
inline nlohmann::json sample_project(const std::string& id) {
  return {{"id", id}, {"patientFirstName", "Ann"}, {"patientLastName", "Lee"}, {"caseName", "Case " + id}};
}
inline void save_sample_profile(const DbPool& pool) {
  ASSERT_TRUE(save_offline_profile(pool, {{"id", "u1"}, {"email", "a@b.c"}, {"role", 3}, {"surname", "S"},
                                          {"firstname", "F"}, {"companyId", "comp-1"}}));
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

// A writer (the sqlite3 shell) killed inside a transaction of `update`, after
// its cache spilled into the file: the journal holds the pages as they were.
// The file is put in rollback mode first, as a store from before the WAL was
// (no other connection may be open). `marker` (and the writer's script
// beside it) is best kept out of the store's folder, whose files the tests
// compare.
inline void leave_hot_journal(const std::filesystem::path& file, const std::filesystem::path& marker,
                              const std::string& update = "UPDATE project SET notes = hex(randomblob(1500));") {
  const std::string script = "PRAGMA journal_mode = DELETE;\nPRAGMA cache_size = 2;\nBEGIN;\n" + update +
                             "\n.shell touch " + marker.string() + "\n.shell sleep 60\n";
  const std::filesystem::path in = marker.string() + ".sql";
  std::ofstream(in) << script;
  // Built before the fork: the child of a process with threads only execs.
  const std::string cmd = "exec sqlite3 -batch " + shell_quote(file) + " < " + shell_quote(in) + " > /dev/null";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the writer never reached its marker";
}

// Runs `sql` on the store as a run killed before any checkpoint leaves it:
// committed, its frames are in the WAL only (with the WAL's index beside
// it); with `commit` false, the frames that a small cache spilled stay at
// the WAL's end, after its last commit.
inline void write_to_wal_only(const std::filesystem::path& file, const std::string& sql, bool commit = true) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto exec = [&](const std::string& s) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << s;
    sqlite3_free(err);
  };
  exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=2;");
  exec(commit ? sql : "BEGIN; " + sql);
  sqlite3_close(db);  // an open transaction is rolled back; what it spilled stays in the WAL
}

// The store's page size and the first page of an index.
inline std::pair<std::int64_t, std::int64_t> index_page(const std::filesystem::path& file, const std::string& index) {
  auto out = sqlite3_shell(file, "PRAGMA page_size; SELECT rootpage FROM sqlite_master WHERE name = '" + index + "';");
  std::int64_t size = 0, root = 0;
  std::sscanf(out.out.c_str(), "%ld\n%ld", &size, &root);
  return {size, root};
}

// Overwrites the first page of an index with junk.
inline void damage_index_page(const std::filesystem::path& file, const std::string& index) {
  auto [size, root] = index_page(file, index);
  ASSERT_GT(size, 0);
  ASSERT_GT(root, 1);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root - 1) * size);
  const std::string junk(static_cast<std::size_t>(size), '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// A tmpfs of `size` over a folder, removed when it ends.
struct TmpfsMount {
  std::filesystem::path folder;
  bool in_force = false;
  std::string unavailable;
  TmpfsMount(std::filesystem::path f, const std::string& size) : folder(std::move(f)) {
    auto r = run_shell("mount -t tmpfs -o size=" + size + ",mode=0700 tmpfs " +
                       shell_quote(folder.string()) + " 2>&1");
    in_force = r.status == 0;
    if (!in_force) unavailable = r.out;
  }
  ~TmpfsMount() {
    if (!in_force) return;
    auto r = run_shell("umount " + shell_quote(folder.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
};

inline std::uint64_t free_bytes(const std::filesystem::path& p) {
  struct statvfs st{};
  EXPECT_EQ(::statvfs(p.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fills the disk of `folder` with a file there until `left` bytes are free
// (at most; rounded down to whole blocks).
inline void fill_disk(const std::filesystem::path& folder, std::uint64_t left) {
  const std::uint64_t free = free_bytes(folder);
  ASSERT_GT(free, left);
  std::uint64_t todo = (free - left + 4095) / 4096 * 4096;
  int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 16, 'f');
  while (todo > 0) {
    const auto n = ::write(fd, block.data(), std::min<std::uint64_t>(todo, block.size()));
    if (n <= 0) break;  // full before `left`: as good
    todo -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  ASSERT_LE(free_bytes(folder), left);
}

}  // namespace pellam::offline::testing
