// Shared test parts: temp folders, sha256sum, the presigned-storage stand-in
// (a Python HTTP server) and the cloud's gRPC test server as the connect host.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/calls.hpp"
#include "cloud/channel.hpp"
#include "command/testing.hpp"
#include "cloud.pb.h"
#include "cloud_storage.pb.h"
#include "env/app_mode.hpp"
#include "model/records.hpp"
#include "runtime/pool.hpp"
#include "support/files.hpp"
#include "support/script_server.hpp"
#include "support/temp_dir.hpp"
#include "transfer/transfer.hpp"
#include "process_server.hpp"
#include "test_server.hpp"

namespace pellam::transfer::testing {

namespace fs = std::filesystem;
namespace path = pellam::cloud::path;
using pellam::cloud::testing::RecordedCall;
using pellam::cloud::testing::Reply;

using pellam::test_support::TempDir;

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}
inline std::string slurp(const fs::path& p) { return pellam::test_support::read_file(p); }
inline std::string run(const std::string& cmd) { return pellam::test_support::run_shell(cmd).out; }

// The digest as the coreutils tool writes it.
inline std::string sha256sum(const fs::path& p) { return run("sha256sum '" + p.native() + "'").substr(0, 64); }

// A file that states `size` bytes and holds none: it costs a neighbour no
// disk, and reads as zeros.
inline void sparse_file(const fs::path& p, std::uint64_t size) {
  std::ofstream(p, std::ios::binary).close();
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0) << p;
}
inline constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Runs `f` when it goes: releases a stalled stand-in even when a test stops early.
struct OnExit {
  std::function<void()> f;
  ~OnExit() {
    if (f) f();
  }
};

// Runs `f` on a thread of its own and gives its value once it ends, or none
// when it has not ended within `bound` (a generous one: it catches a call
// that waits for ever, not a slow one). `release` is then called again and
// again until the stuck call goes (it must, or the thread is left running).
template <class T>
std::optional<T> ended_within(std::future<T>& task, std::chrono::seconds bound, const std::function<void()>& release) {
  if (task.wait_for(bound) == std::future_status::ready) return task.get();
  do release();
  while (task.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  return std::nullopt;
}

template <class F>
auto ends_within(std::chrono::seconds bound, F f, const std::function<void()>& release)
    -> std::optional<std::invoke_result_t<F&>> {
  auto task = std::async(std::launch::async, std::move(f));
  return ended_within(task, bound, release);
}

// The same with `f` run as a job of `pool` (here when the pool takes no job).
template <class F>
auto ends_within_on(runtime::TaskPool& pool, std::chrono::seconds bound, F f, const std::function<void()>& release)
    -> std::optional<std::invoke_result_t<F&>> {
  auto result = std::make_shared<std::promise<std::invoke_result_t<F&>>>();
  auto task = result->get_future();
  auto job = [result, f = std::move(f)]() mutable { result->set_value(f()); };
  if (!pool.spawn(job)) job();
  return ended_within(task, bound, release);
}

// Threads and open descriptors of this process now.
struct Held {
  std::size_t threads = 0;
  std::size_t fds = 0;
};
inline Held held_now() {
  const auto count = [](const char* dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  return {count("/proc/self/task"), count("/proc/self/fd")};
}

// The program's own threads now: those named after its pools or, unnamed,
// after the process. gRPC's own threads come and go with the machine's load
// and are not counted.
inline std::size_t own_threads() {
  const auto name_of = [](const fs::path& comm) {
    std::string name;
    std::getline(std::ifstream(comm), name);
    return name;
  };
  const std::string process = name_of("/proc/self/comm");
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = name_of(it->path() / "comm");
    if (name == process || name.starts_with("pellam-")) ++n;
  }
  return n;
}

// Tries `f` `tries` times against a share that never answers, as a lab's
// program would go on trying, one try after another on a thread of their
// own: each try ends (within a generous bound) with a result that `wrong`
// finds nothing wrong with (it tells what is), and the threads and
// descriptors left behind stay within the cap of stuck reads of one file
// system, however many tries were made.
template <class F, class Wrong>
void tries_on_a_dead_share_stay_bounded(F f, Wrong wrong, const std::function<void()>& wake, int tries = 500) {
  struct Run {
    Held before, peak;
    std::chrono::steady_clock::duration longest{};
    int done = 0;
    std::string fault;
  };
  auto run = ends_within(
      std::chrono::seconds(600),
      [&] {
        Run r;
        r.before = r.peak = held_now();
        for (; r.done < tries && r.fault.empty(); ++r.done) {
          const auto t0 = std::chrono::steady_clock::now();
          auto v = f();
          r.longest = std::max(r.longest, std::chrono::steady_clock::now() - t0);
          r.fault = wrong(v);
          const Held now = held_now();
          r.peak = {std::max(r.peak.threads, now.threads), std::max(r.peak.fds, now.fds)};
        }
        return r;
      },
      wake);
  ASSERT_TRUE(run) << "a try was held by the share";
  EXPECT_EQ(run->fault, "") << "try " << run->done - 1;
  EXPECT_LT(run->longest, std::chrono::seconds(30)) << "a try waited far past its bound";
  // The stuck reads, and the idle workers of the pools (a few each).
  constexpr std::size_t kSlack = 24;
  EXPECT_LE(run->peak.threads, run->before.threads + runtime::kStuckCapPerFileSystem + kSlack);
  EXPECT_LE(run->peak.fds, run->before.fds + runtime::kStuckCapPerFileSystem + kSlack);
}

// Opens each FIFO for writing and closes it, so a reader blocked in its open
// goes on (and reads an empty file).
inline void release_fifos(const std::vector<fs::path>& fifos) {
  for (const auto& f : fifos) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

// Resident memory sampled while the watch lives. A read that does not stop
// at its file's size grows without end: past `cap` above the start the
// process ends with a message, before the out-of-memory killer takes it or
// a neighbour.
class MemoryWatch {
 public:
  explicit MemoryWatch(std::size_t cap = std::size_t{2} << 30) : start_(resident()), peak_(start_) {
    sampler_ = std::jthread([this, cap](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const std::size_t now = resident();
        peak_.store(std::max(peak_.load(), now));
        if (now > start_ + cap) {
          std::fprintf(stderr, "memory grew by more than %zu MiB: a read goes on past its file's size\n", cap >> 20);
          std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Growth of the resident memory at its highest so far.
  std::size_t peak_growth() const {
    const std::size_t peak = std::max(peak_.load(), resident());
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  static std::size_t resident() {
    std::size_t pages = 0, res = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu %zu", &pages, &res) != 2) res = 0;
      std::fclose(f);
    }
    return res * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }
  std::size_t start_;
  std::atomic<std::size_t> peak_;
  std::jthread sampler_;
};

// A file another program appends to, on a thread of its own, from its
// start until the object goes (at most `cap` bytes, to spare the disk).
// Byte i is pattern(i), so that any read of it can be checked.
class GrowingFile {
 public:
  static char pattern(std::size_t i) { return static_cast<char>(i % 251); }

  GrowingFile(fs::path p, std::size_t initial, std::size_t cap = std::size_t{256} << 20)
      : path_(std::move(p)), initial_(initial) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    put(fd, initial_);
    writer_ = std::jthread([this, fd, cap](std::stop_token stop) {
      while (!stop.stop_requested() && written_ < cap) {
        put(fd, 4096);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
  }
  ~GrowingFile() { stop(); }
  void stop() {
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
  }
  std::size_t initial() const { return initial_; }
  const fs::path& path() const { return path_; }
  // True when `bytes` is the file's start as it was at some moment since
  // it was made: as long as at the start at least, and every byte its own.
  bool read_as_at_a_moment(std::string_view bytes) const {
    if (bytes.size() < initial_ || bytes.size() > written_.load()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != pattern(i)) return false;
    return true;
  }

 private:
  void put(int fd, std::size_t n) {
    std::string piece(n, '\0');
    for (std::size_t i = 0; i < n; ++i) piece[i] = pattern(written_ + i);
    for (std::size_t at = 0; at < n;) {
      const ssize_t w = ::write(fd, piece.data() + at, n - at);
      if (w <= 0) return;
      at += static_cast<std::size_t>(w);
    }
    written_ += n;
  }
  fs::path path_;
  std::size_t initial_;
  std::atomic<std::size_t> written_{0};
  std::jthread writer_;
};

// What a neighbour can plant in a shared project folder, beside a good
// file: a FIFO, links to a FIFO, to /dev/zero and to /proc/self/pagemap (a
// regular file of size 0 whose reads never end), and a file that another
// program appends to while it is read.
struct PlantedNames {
  enum class Read { Refused, Empty, AsAtTheOpen };
  struct Name {
    std::string_view name;
    Read read;
  };
  static constexpr Name kNames[] = {
      {"fifo.stl", Read::Refused},
      {"fifo-link.stl", Read::Refused},
      {"zero-link.stl", Read::Refused},
      {"pagemap-link.stl", Read::Empty},
      {"growing.stl", Read::AsAtTheOpen},
  };
  static constexpr const char* kGood = "good.stl";
  static constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  fs::path folder;
  TempDir outside;
  std::vector<fs::path> fifos;
  std::optional<GrowingFile> growing;

  explicit PlantedNames(fs::path f) : folder(std::move(f)) {
    fs::create_directories(folder);
    std::ofstream(folder / kGood, std::ios::binary) << "good content";
    fifos = {folder / "fifo.stl", outside.path / "fifo"};
    EXPECT_EQ(::mkfifo(fifos[1].c_str(), 0600), 0);
    for (const auto& n : kNames) plant(n.name);
  }
  ~PlantedNames() { transfer::detail::set_after_listing_for_tests({}); }

  std::vector<fs::path> paths() const {
    std::vector<fs::path> out{folder / kGood};
    for (const auto& n : kNames) out.push_back(folder / n.name);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& n : kNames) out.emplace_back(n.name);
    return out;
  }
  // A listing leaves out what is not a regular file. So regular files stand
  // in for those until the hashing has listed them, and then the planted
  // names are swapped in, as a neighbour racing the listing would.
  void swap_in_after_listing() {
    for (const auto& n : kNames)
      if (n.read == Read::Refused) {
        fs::remove(folder / n.name);
        std::ofstream(folder / n.name) << "stand-in";
      }
    transfer::detail::set_after_listing_for_tests([this](const std::vector<fs::path>& listed) {
      if (listed.empty() || listed[0].parent_path() != folder) return;
      EXPECT_EQ(listed.size(), std::size(kNames) + 1);
      for (const auto& n : kNames)
        if (n.read == Read::Refused) plant(n.name);
    });
  }
  // Lets a reader that waits in a FIFO's open go on.
  void release() const { release_fifos(fifos); }

 private:
  void plant(std::string_view name) {
    const fs::path p = folder / name;
    fs::remove(p);
    if (name == "fifo.stl") {
      EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
    if (name == "fifo-link.stl") fs::create_symlink(outside.path / "fifo", p);
    if (name == "zero-link.stl") fs::create_symlink("/dev/zero", p);
    if (name == "pagemap-link.stl") fs::create_symlink("/proc/self/pagemap", p);
    if (name == "growing.stl") growing.emplace(p, std::size_t{6} << 20);
  }
};

// The presigned-storage stand-in, stopped with the object.
class PresignServer {
 public:
  // With `tls`, https under the test PKI's localhost leaf.
  explicit PresignServer(bool tls = false)
      : tls_(tls), server_(std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/transfer/presign_server.py", args(store, tls)) {}
  std::string base() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_.port());
  }
  std::string url(const std::string& name, const std::string& extra = "") const {
    return base() + "/" + name + "?X-Amz-Signature=good" + extra;
  }
  // Over https too (the test PKI's leaf is not trusted by curl's own store).
  std::string log() const { return run("curl -sk '" + base() + "/_log'"); }
  TempDir store;

 private:
  static std::vector<std::string> args(const TempDir& store, bool tls) {
    std::vector<std::string> out{store.path.string()};
    if (tls) {
      const std::string pki = PELLAM_TEST_PKI_DIR;
      out.insert(out.end(), {"--tls", pki + "/leaf-chain.pem", pki + "/leaf.key"});
    }
    return out;
  }
  bool tls_;
  pellam::test_support::ScriptServer server_;
};

inline std::string pki(const std::string& f) {
  return pellam::cloud::testing::read_file(std::string(PELLAM_TEST_PKI_DIR) + "/" + f);
}

// One cloud test server per test process, stored as the connect host, and
// stopped once the last test has run.
inline pellam::cloud::testing::TestServer& cloud_server() {
  return pellam::cloud::testing::process_server([] {
    auto s = pellam::cloud::testing::TestServer::start(pki("leaf-chain.pem"), pki("leaf.key"));
    if (s) pellam::cloud::set_connect_host(s->host());
    return s;
  });
}

template <class M>
std::string bytes_of(const M& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

inline std::vector<pellam::cloud::testing::RecordedCall> calls_of(const std::string& method) {
  std::vector<pellam::cloud::testing::RecordedCall> out;
  for (auto& c : cloud_server().calls())
    if (c.method == method) out.push_back(c);
  return out;
}

// The calls of one method after the first `mark` calls.
inline std::vector<RecordedCall> calls_since(std::size_t mark, const std::string& method) {
  std::vector<RecordedCall> out;
  auto all = cloud_server().calls();
  for (std::size_t i = mark; i < all.size(); ++i)
    if (all[i].method == method) out.push_back(all[i]);
  return out;
}

// What each end-to-end test starts from: a private folder, a recording app,
// project P1 of creator C9 made at epoch 0, and `mark`, the count of cloud
// calls before the test (its own calls come after).
struct TransferTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<command::testing::RecordingApp> app = std::make_shared<command::testing::RecordingApp>();
  std::size_t mark = 0;
  model::Project project;

  void SetUp() override {
    mark = cloud_server().calls().size();
    project.id = "P1";
    project.creator_id = "C9";
    project.created_at = "0";
  }

  // The test's own calls of one method.
  std::vector<RecordedCall> calls(const std::string& method) const { return calls_since(mark, method); }
};

}  // namespace pellam::transfer::testing
