#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>
#include <iterator>
#include <mutex>
#include <new>

#include <gtest/gtest.h>

#include "command/testing.hpp"
#include "fixture.hpp"
#include "log/capture.hpp"
#include "runtime/pool.hpp"
#include "runtime/signal.hpp"
#include "runtime/waits.hpp"
#include "support/connect_proxy.hpp"
#include "support/listener.hpp"
#include "support/stalling_share.hpp"
#include "platform/regular_file.hpp"
#include "transfer/block_read.hpp"
#include "transfer/body_pipe.hpp"
#include "transfer/http.hpp"
#include "transfer/transfer.hpp"

namespace pellam::transfer {
namespace {

using namespace testing;

std::string today_prefix() {
  const auto now = std::chrono::system_clock::now();
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(now)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

model::Project project_at(std::string created_at) {
  model::Project p;
  p.id = "P1";
  p.creator_id = "C9";
  p.created_at = std::move(created_at);
  return p;
}

TEST(TransferMode, OnlyExactLocalTakesTheFileService) {
  EXPECT_TRUE(uses_file_service("local"));
  for (const char* m : {"s3", "S3", "LOCAL", "local ", "", "Local"}) EXPECT_FALSE(uses_file_service(m)) << m;
}

TEST(ObjectKey, DateFromCreatedAtOrToday) {
  struct Case {
    const char* created_at;
    const char* date;  // nullptr: today's UTC date
  } cases[] = {
      {"0", "1970/01/01"},
      {"-1", "1969/12/31"},
      {"+5", "1970/01/01"},
      {"1700000000000", "2023/11/14"},
      {"-62135596800001", "0000/12/31"},
      {"253402300800000", "+10000/01/01"},
      {"", nullptr},
      {"abc", nullptr},
      {"12a", nullptr},
      {" 5", nullptr},
      {"-", nullptr},
      {"+", nullptr},
      {"9223372036854775807", nullptr},
      {"99999999999999999999", nullptr},
  };
  for (auto& c : cases) {
    const std::string want = (c.date ? std::string(c.date) : today_prefix()) + "/C9/P1";
    // Around midnight the date may move between the two calls.
    const std::string got = object_key_prefix(project_at(c.created_at));
    if (!c.date && got != want) continue;
    EXPECT_EQ(got, want) << c.created_at;
  }
  const auto p = project_at("0");
  EXPECT_EQ(object_key(p, "a b.stl"), "1970/01/01/C9/P1/a b.stl");
  EXPECT_EQ(object_key_prefix(p, "a b.stl"), object_key(p, "a b.stl"));
  model::Project empty = project_at("0");
  empty.creator_id = "";
  EXPECT_EQ(object_key(empty, "x"), "1970/01/01//P1/x");
}

TEST(FilenameFromUrl, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> name;
  } cases[] = {
      {"https://h/b/scan%20one.stl?X-Amz-Signature=1", "scan one.stl"},
      {"https://h/b/dir/", "dir"},
      {"https://host.example", "host.example"},
      {"", std::nullopt},
      {"///", std::nullopt},
      {"?a/b", std::nullopt},
      {"https://h/%zz.stl", "%zz.stl"},
      {"https://h/a.stl#frag", "a.stl#frag"},
      {"https://h/a%2Fb.stl", "a/b.stl"},
      {"https://h/%ff.stl", "\xEF\xBF\xBD.stl"},
      // A cut-off character is one U+FFFD; stray continuation bytes one each.
      {"https://h/%E2%82.stl", "\xEF\xBF\xBD.stl"},
      {"https://h/%F0%9F%A6x%80%80", "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"https://h/x%4", "x%4"},
  };
  for (auto& c : cases) EXPECT_EQ(filename_from_url(c.url), c.name) << c.url;
}

TEST(PlainFileName, Table) {
  for (const char* ok : {"a.stl", "a..b", "crown (1).ply", ".hidden"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", "/abs", std::string("a\0b", 3)})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

TEST(DebugForm, PathsAndLists) {
  EXPECT_EQ(debug_path("C:\\p\\a.stl"), "\"C:\\\\p\\\\a.stl\"");
  EXPECT_EQ(debug_path("it's\"\n"), "\"it\\'s\\\"\\n\"");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"a", "it's"}), "[\"a\", \"it's\"]");
}

std::string text_of(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Sizes around the read's blocks: empty, tiny, one block exactly, several
// with a ragged last one, either side of the size where the streamed digest
// starts to read ahead, one whole ring of it, and past that.
TEST(Sha256, FileDigestsAndWholeReadsMatchSha256sum) {
  TempDir d;
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  constexpr std::size_t kMiB = 1024 * 1024;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, 2 * kMiB, 3 * kMiB + 7, 4 * kMiB - 1,
                        4 * kMiB, 8 * kMiB, 9 * kMiB + 5}) {
    SCOPED_TRACE(n);
    const auto p = d.path / ("f" + std::to_string(n));
    const std::string content = random_bytes(n, static_cast<unsigned>(n));
    write_file(p, content);
    const std::string want = sha256sum(p);
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())), want);
    EXPECT_EQ(sha256_file_hex(p).value(), want);
    std::string pieces;
    Sha256 h;
    auto bytes = read_file_bytes(p, [&](std::span<const std::uint8_t> piece) {
      pieces += text_of(piece);
      h.update(piece);
    });
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(text_of(*bytes) == content);
    EXPECT_TRUE(pieces == content);
    EXPECT_EQ(h.hex(), want);
  }
}

// Past 4 GiB a 32-bit count or offset would wrap; a sparse file costs no
// disk. Its digest was taken with sha256sum.
TEST(Sha256, FileAbove4GiBDigestsWhole) {
  TempDir d;
  const auto p = d.path / "sparse.bin";
  const std::uint64_t size = (std::uint64_t{4} << 30) + 3;
  {
    std::ofstream out(p, std::ios::binary);
    out << "head";
  }
  fs::resize_file(p, size);
  {
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size - 3));
    out << "end";
  }
  ASSERT_EQ(fs::file_size(p), size);
  EXPECT_EQ(sha256_file_hex(p).value(), "4e188b2172e7e57a019bbe42774f6b9bef9346ae2c0d9be644ba649658bc537b");
}

// The error of a failed call, or a mark of its success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("(succeeded)") : r.error();
}

// A file whose size the system states as 0 reads as empty, whatever its
// reads would give (those of /proc/self/pagemap never end).
TEST(ReadFileBytes, AFileThatStatesASizeOfZeroReadsAsEmpty) {
  std::size_t pieces = 0;
  auto bytes = read_file_bytes("/proc/version", [&](std::span<const std::uint8_t>) { ++pieces; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), 0u);
  EXPECT_EQ(pieces, 0u);
  EXPECT_EQ(sha256_file_hex("/proc/version").value_or(""), PlantedNames::kEmptyDigest);
}

// Every planted name ends at once through the upload's read, the digest of
// the duplicate check and the download's hashing, and none reads past the
// size its file had at the open: memory stays where it was.
TEST(LocalReads, PlantedNamesEndAtOnceAndReadAtMostTheSizeAtTheOpen) {
  TempDir d;
  PlantedNames planted(d.path / "project");
  MemoryWatch memory;
  const auto bounded = [&](auto f) { return ends_within(std::chrono::seconds(60), f, [&] { planted.release(); }); };
  for (const auto& n : PlantedNames::kNames) {
    SCOPED_TRACE(std::string(n.name));
    const fs::path p = planted.folder / n.name;
    auto bytes = bounded([&] { return read_file_bytes(p); });
    ASSERT_TRUE(bytes) << "the upload's read waited";
    auto digest = bounded([&] { return sha256_file_hex(p); });
    ASSERT_TRUE(digest) << "the digest waited";
    if (n.read == PlantedNames::Read::Refused) {
      EXPECT_EQ(error_of(*bytes), "Failed to open file: not a regular file");
      EXPECT_EQ(error_of(*digest), "not a regular file");
      continue;
    }
    ASSERT_TRUE(*bytes) << bytes->error();
    ASSERT_TRUE(*digest) << digest->error();
    if (n.read == PlantedNames::Read::Empty) {
      EXPECT_EQ((*bytes)->size(), 0u);
      EXPECT_EQ(**digest, PlantedNames::kEmptyDigest);
    } else {
      EXPECT_TRUE(planted.growing->read_as_at_a_moment(text_of(**bytes))) << (*bytes)->size();
    }
  }
  // The hashing skips what is not a regular file once it is swapped in
  // after the listing; the good file's digest is there, and the link to
  // pagemap gives an empty file's.
  planted.swap_in_after_listing();
  auto set = bounded([&] { return hash_local_files(planted.folder); });
  ASSERT_TRUE(set) << "the hashing waited";
  EXPECT_TRUE(set->contains(sha256sum(planted.folder / PlantedNames::kGood)));
  EXPECT_TRUE(set->contains(PlantedNames::kEmptyDigest));
  EXPECT_EQ(set->size(), 3u);  // and the growing file's
  EXPECT_LT(memory.peak_growth(), std::size_t{512} << 20);
}

// A file that another program appends to or cuts while it is read: the read
// takes it as it was at the open, or fails once it ends before that size.
// Each change is made when the first piece has been read: the hashing reads
// at most its ring ahead, so the cut is always met.
TEST(LocalReads, AFileChangedWhileItIsReadReadsAsAtTheOpenOrFails) {
  TempDir d;
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t size;
    bool grows;        // else cut to half its size
  } cases[] = {{100000, true}, {100000, false}, {24 * kMiB, true}, {24 * kMiB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.grows ? " grows" : " shrinks"));
    const fs::path p = d.path / "changing.stl";
    const std::string content = random_bytes(c.size, 7);
    const std::string original = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    const auto change = [&] {
      if (c.grows) {
        std::ofstream(p, std::ios::binary | std::ios::app) << random_bytes(3 * kMiB, 8);
      } else {
        fs::resize_file(p, c.size / 2);
      }
    };
    write_file(p, content);
    bool changed = false;
    auto digest = sha256_file_hex(p, [&](std::size_t) {
      if (!std::exchange(changed, true)) change();
      return true;
    });
    if (c.grows) {
      EXPECT_EQ(digest.value_or("failed"), original) << error_of(digest);
    } else {
      EXPECT_EQ(error_of(digest), "file shrank while it was read");
    }
    if (!c.grows) continue;  // the upload's readers may all be done by its first piece
    write_file(p, content);
    changed = false;
    auto bytes = read_file_bytes(p, [&](std::span<const std::uint8_t>) {
      if (!std::exchange(changed, true)) change();
    });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(text_of(*bytes) == content) << bytes->size();
  }
}

// 500 whole-file reads at once of a file on a share that has stopped
// answering (its look-ups, or only its reads): at no moment do more than
// the file system's cap of threads and descriptors wait there, the calls
// waiting their turn holding neither, and every call ends within its bound
// with the bound's text.
TEST(ReadFileBytes, ReadsAtOnceOfAStalledFileHoldAtMostTheCapsThreadsAndDescriptors) {
  using pellam::test_support::StallingShare;
  runtime::set_read_idle_limit_for_tests(std::chrono::milliseconds(300));
  OnExit restore{[] { runtime::set_read_idle_limit_for_tests(runtime::kReadIdleLimit); }};
  struct Row {
    const char* what;
    bool reads_only;
  } rows[] = {{"every look stalls", false}, {"only reads stall", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    StallingShare share(d.path, "/P1", {.stalled = true, .reads_only = row.reads_only});
    if (share.skipped()) GTEST_SKIP() << share.why_not();
    ASSERT_TRUE(share.up()) << share.why_not();
    fs::create_directories(share.source() / "P1");
    write_file(share.source() / "P1" / "slow.stl", random_bytes(3u << 20, 8));
    const fs::path p = share.mount() / "P1" / "slow.stl";

    constexpr int kCalls = 500;
    struct Call {
      std::string text;
      std::chrono::steady_clock::duration took{};
    };
    std::vector<Call> calls(kCalls);
    std::atomic<int> ready{0}, done{0};
    runtime::testing::Gate go, leave;
    std::vector<std::thread> callers;
    // The callers stay until the end, so that what is counted beside them
    // is the program's own.
    for (int i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        ++ready;
        go.wait();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = read_file_bytes(p);
        calls[i] = {r ? "read" : r.error(), std::chrono::steady_clock::now() - t0};
        ++done;
        leave.wait();
      });
    ASSERT_TRUE(runtime::testing::eventually([&] { return ready.load() == kCalls; }));
    const Held before = held_now();
    Held peak = before;
    go.release();
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (done.load() < kCalls && std::chrono::steady_clock::now() < give_up_at) {
      const Held now = held_now();
      peak = {std::max(peak.threads, now.threads), std::max(peak.fds, now.fds)};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool all_ended = done.load() == kCalls;
    if (!all_ended) share.wake();
    leave.release();
    for (auto& t : callers) t.join();
    ASSERT_TRUE(all_ended) << done.load() << " of " << kCalls << " calls ended";
    EXPECT_LE(peak.threads - before.threads, 48u);
    EXPECT_LE(peak.fds - before.fds, 48u);
    for (int i = 0; i < kCalls; ++i) {
      const auto& t = calls[i].text;
      EXPECT_TRUE((t.starts_with("Failed to open file: ") || t.starts_with("Failed to read file: ")) &&
                  (t.ends_with("reading the file took too long") ||
                   t.ends_with("too many reads that never answered are still waiting")))
          << "call " << i << ": " << t;
      EXPECT_LT(calls[i].took, std::chrono::seconds(30)) << "call " << i << " waited far past its bound";
    }
    RecordProperty(std::string(row.reads_only ? "reads" : "looks") + "_peak_threads",
                   std::to_string(peak.threads - before.threads));
    ASSERT_TRUE(share.wake());
    EXPECT_TRUE(runtime::testing::eventually([] { return runtime::default_stuck_calls().count() == 0; }))
        << "the reads left behind did not end";
  }
}

TEST(ReadFileBytes, ErrorTexts) {
  TempDir d;
  auto r = read_file_bytes(d.path / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open file: No such file or directory");
  auto dir = read_file_bytes(d.path);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("Failed to open file: ")) << dir.error();
}

TEST(HashLocalFiles, VisibleRegularFilesOnly) {
  TempDir d;
  EXPECT_TRUE(hash_local_files(d.path / "missing").empty());
  write_file(d.path / "a.stl", "same");
  write_file(d.path / "b.stl", "same");
  write_file(d.path / "c.ply", "other");
  write_file(d.path / ".hidden", "hidden");
  fs::create_directory(d.path / "sub");
  write_file(d.path / "sub" / "x", "nested");
  write_file(d.path / "target", "linked");
  fs::create_symlink(d.path / "target", d.path / "link");
  fs::create_symlink(d.path / "nowhere", d.path / "broken");
  for (int i = 0; i < 20; ++i) write_file(d.path / ("many" + std::to_string(i)), "n" + std::to_string(i));

  const auto set = hash_local_files(d.path);
  std::unordered_set<std::string> want;
  for (auto n : {"a.stl", "c.ply", "target"}) want.insert(sha256sum(d.path / n));
  for (int i = 0; i < 20; ++i) want.insert(sha256sum(d.path / ("many" + std::to_string(i))));
  EXPECT_EQ(set, want);

  auto listed = list_dir_files(d.path);
  EXPECT_EQ(listed.size(), 25u);  // a b c target link many*20
}

// A download's hashing counts its headway (bytes and files, empty ones too)
// and stops taking files once given up.
TEST(HashLocalFiles, CountsHeadwayAndStopsOnCancel) {
  TempDir d;
  write_file(d.path / "big.stl", std::string(3 << 20, 'b'));
  write_file(d.path / "empty.stl", "");
  for (int i = 0; i < 20; ++i) write_file(d.path / ("e" + std::to_string(i)), "");

  DownloadProgress progress;
  runtime::CancellationToken running;
  EXPECT_EQ(hash_local_files(d.path, &running, &progress).size(), 2u);
  EXPECT_GE(progress.value(), (3u << 20) + 22u);

  DownloadProgress after_cancel;
  runtime::CancellationToken given_up;
  given_up.cancel();
  EXPECT_TRUE(hash_local_files(d.path, &given_up, &after_cancel).empty());
  EXPECT_EQ(after_cancel.value(), 0u);

  // The hashing of one file stops at the piece its watcher refuses.
  std::size_t pieces = 0;
  auto stopped = sha256_file_hex(d.path / "big.stl", [&](std::size_t) { return ++pieces < 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kHashingStopped);
  EXPECT_EQ(pieces, 2u);
}

// A neighbour can plant files that state any size for nothing. One above
// the upload's bound is left out unread; under it, the time bound stops the
// hashing, the smallest files first, so the folder's real files are still
// recognised. The planted files here would take minutes to read.
TEST(HashLocalFiles, FilesOfAnyStatedSizeHoldTheHashingNoLongerThanItsBound) {
  TempDir d;
  write_file(d.path / "a.stl", "real scan");
  write_file(d.path / "b.stl", random_bytes(3 << 20));
  const std::unordered_set<std::string> want = {sha256sum(d.path / "a.stl"), sha256sum(d.path / "b.stl")};
  sparse_file(d.path / "huge.stl", kTiB);
  sparse_file(d.path / "above.stl", kMaxUploadSize + 1);
  const auto hashed = [&] { return ends_within(std::chrono::seconds(120), [&] { return hash_local_files(d.path); }, [] {}); };
  auto sized = hashed();
  ASSERT_TRUE(sized) << "the hashing read a file above the bound";
  EXPECT_EQ(*sized, want);

  // Each of these would take seconds; the bound leaves none of them time,
  // and the two real files, hashed first, a loaded machine's margin.
  for (int i = 0; i < 12; ++i) sparse_file(d.path / ("big" + std::to_string(i) + ".stl"), kMaxUploadSize);
  detail::set_hash_time_limit_for_tests(std::chrono::milliseconds(2000));
  OnExit restore{[] { detail::set_hash_time_limit_for_tests(kHashTimeLimit); }};
  log::Capture cap;
  const auto t0 = std::chrono::steady_clock::now();
  auto timed = hashed();
  ASSERT_TRUE(timed) << "the hashing went on past its time bound";
  EXPECT_EQ(*timed, want);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(cap.contains("Hashing the local files of " + debug_path(d.path) + " stopped after 2000 ms"));
}

// A folder on a share where one file's reads stop answering: at the time
// bound (or the cancel) the set comes back at once with what answered,
// however long the share stays silent, small file or large; the reads left
// behind end on their own once it answers.
TEST(HashLocalFiles, AStalledReadHoldsTheSetNoLongerThanItsBound) {
  using pellam::test_support::StallingShare;
  struct Row {
    const char* what;
    std::size_t size;
    bool cancelled;  // else the time bound ends it
  } rows[] = {{"small file, time bound", 100000, false},
              {"large file, time bound", 6u << 20, false},
              {"large file, cancel", 6u << 20, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    StallingShare share(d.path, "/P1/slow.stl", {.stalled = true, .reads_only = true});
    if (share.skipped()) GTEST_SKIP() << share.why_not();
    ASSERT_TRUE(share.up()) << share.why_not();
    fs::create_directories(share.source() / "P1");
    write_file(share.source() / "P1" / "fast.stl", "answers");
    write_file(share.source() / "P1" / "slow.stl", random_bytes(row.size));
    const fs::path folder = share.mount() / "P1";
    const std::unordered_set<std::string> want = {sha256sum(share.source() / "P1" / "fast.stl")};

    // The cancel's row has a bound far beyond the wait allowed.
    detail::set_hash_time_limit_for_tests(row.cancelled ? std::chrono::milliseconds(600000)
                                                        : std::chrono::milliseconds(1000));
    OnExit restore{[] { detail::set_hash_time_limit_for_tests(kHashTimeLimit); }};
    runtime::CancellationToken cancel;
    std::jthread canceller;
    if (row.cancelled)
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel.cancel();
      });
    log::Capture cap;
    auto set = ends_within(std::chrono::seconds(60), [&] { return hash_local_files(folder, &cancel, nullptr); },
                           [&] { share.wake(); });
    ASSERT_TRUE(set) << "the stalled read held the set";
    EXPECT_EQ(*set, want);
    if (!row.cancelled) {
      EXPECT_TRUE(cap.contains("stopped after 1000 ms: 1 digests of 2 files"));
    }
    ASSERT_TRUE(share.wake());
    EXPECT_TRUE(runtime::testing::eventually([] { return runtime::default_stuck_calls().count() == 0; }))
        << "the reads left behind did not end";
  }
}

// A projects folder that is a link on the local disk to a share that dies:
// the reads given up there count on the share's file system, found from
// the link without asking the share, so the local disk's files are still
// looked up, hashed and listed, and a batch counts each file on its own.
TEST(DeadShareBehindALink, HoldsOnlyTheSharesReads) {
  using pellam::test_support::StallingShare;
  TempDir d, home;
  StallingShare share(d.path, "/P1", {.stalled = true});
  if (share.skipped()) GTEST_SKIP() << share.why_not();
  ASSERT_TRUE(share.up()) << share.why_not();
  fs::create_directories(share.source() / "P1");
  write_file(share.source() / "P1" / "slow.stl", random_bytes(100000, 5));
  // An absolute link, and a relative one to it.
  fs::create_directory_symlink(share.mount(), home.path / "projects");
  fs::create_directory_symlink("./projects/", home.path / "again");
  const fs::path slow = home.path / "again" / "P1" / "slow.stl";
  struct stat root {};
  ASSERT_EQ(::stat(share.mount().c_str(), &root), 0);
  ASSERT_EQ(runtime::file_system_of(slow), root.st_dev);
  ASSERT_EQ(runtime::file_system_of(home.path / "projects" / "P1"), root.st_dev);
  auto& dead = runtime::stuck_calls_on_device(root.st_dev);
  auto& disk = runtime::stuck_calls_on_device(runtime::file_system_of(home.path));
  ASSERT_NE(&dead, &disk);

  // Look-ups and digests through the link given up, until the share's cap.
  for (int i = 0; i < 500 && !dead.full(); ++i) {
    const auto bound = runtime::Bound::within(std::chrono::milliseconds(100));
    if (i % 2) {
      auto r = runtime::stat_within(slow, bound);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), runtime::GivenUp::Deadline);
    } else {
      auto r = sha256_file_hex(slow, {}, kMaxUploadSize, bound);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "reading the file took too long");
    }
  }
  ASSERT_TRUE(dead.full());
  EXPECT_EQ(dead.count(), runtime::kStuckCapPerFileSystem);
  EXPECT_EQ(disk.count(), 0u);
  EXPECT_EQ(runtime::stat_within(slow, runtime::Bound::reading()).error(), runtime::GivenUp::TooManyStuck);

  fs::create_directories(home.path / "P2");
  const fs::path healthy = home.path / "P2" / "healthy.stl";
  const std::string bytes = random_bytes(3u << 20, 6);
  write_file(healthy, bytes);
  const auto looked = runtime::stat_within(healthy, runtime::Bound::reading());
  ASSERT_TRUE(looked);
  EXPECT_TRUE(looked->regular);
  EXPECT_EQ(looked->size, bytes.size());
  auto digest = sha256_file_hex(healthy, {}, kMaxUploadSize, runtime::Bound::reading());
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, sha256sum(healthy));
  EXPECT_EQ(hash_local_files(home.path / "P2"), (std::unordered_set<std::string>{*digest}));
  // The share's file refused, the local one counted, whichever comes first.
  EXPECT_EQ(total_file_size({slow, healthy}), bytes.size());
  EXPECT_EQ(total_file_size({healthy, slow}), bytes.size());

  ASSERT_TRUE(share.wake());
  EXPECT_TRUE(runtime::testing::eventually([] { return runtime::default_stuck_calls().count() == 0; }))
      << "the reads left behind did not end";
}

// The mount table is read again only once the kernel says it changed: with
// a thousand mounts and a call stuck on some other file system, a thousand
// bounded look-ups and a digest set of a thousand files read it at most
// twice, and a mount made or taken away meanwhile is seen by the next call.
TEST(MountTable, IsReadAgainOnlyOnceItChanged) {
  if (!std::getenv("PELLAM_TEST_MOUNT_NS")) GTEST_SKIP() << "makes mounts only in its own namespace (mount_ns_run.sh)";
  TempDir d;
  std::vector<fs::path> mounts;
  OnExit unmount{[&] {
    for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
  }};
  for (int i = 0; i < 1000; ++i) {
    mounts.push_back(d.path / "m" / std::to_string(i));
    fs::create_directories(mounts.back());
    ASSERT_EQ(::mount("none", mounts.back().c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  }
  const auto dev = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::uint64_t>(st.st_dev);
  };
  // A call stuck on a file system none of these is.
  auto gate = std::make_shared<runtime::testing::Gate>();
  OnExit release{[gate] { gate->release(); }};
  for (int i = 0; i < 100 && runtime::default_stuck_calls().count() == 0; ++i)
    (void)runtime::run_bounded(runtime::Bound::within(std::chrono::milliseconds(20)).on_device(~std::uint64_t{0} - 7),
                               [gate] {
                                 gate->wait();
                                 return 1;
                               });
  ASSERT_GT(runtime::default_stuck_calls().count(), 0u);

  const fs::path late = d.path / "late";
  fs::create_directories(late);
  EXPECT_EQ(runtime::file_system_of(late / "f"), dev(d.path));
  ASSERT_EQ(::mount("none", late.c_str(), "tmpfs", 0, "size=16k"), 0);
  EXPECT_EQ(runtime::file_system_of(late / "f"), dev(late));
  EXPECT_EQ(runtime::file_system_of(mounts[500] / "f"), dev(mounts[500]));
  ASSERT_EQ(::umount2(late.c_str(), 0), 0);
  EXPECT_EQ(runtime::file_system_of(late / "f"), dev(d.path));

  const fs::path folder = d.path / "files";
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) write_file(folder / (std::to_string(i) + ".stl"), "file " + std::to_string(i));
  detail::set_hash_time_limit_for_tests(std::chrono::milliseconds(600000));
  OnExit restore{[] { detail::set_hash_time_limit_for_tests(kHashTimeLimit); }};
  const std::size_t before = runtime::mount_table_reads();
  for (int i = 0; i < 1000; ++i) {
    auto st = runtime::stat_within(folder / (std::to_string(i) + ".stl"), runtime::Bound::reading());
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->regular);
  }
  EXPECT_EQ(hash_local_files(folder).size(), 1000u);
  EXPECT_LE(runtime::mount_table_reads() - before, 2u);
}

// Whatever is put in place of a listed name before it is opened, the hashing
// ends: a FIFO or a device is skipped without waiting for a writer and
// without reading for ever; a link to a regular file is still hashed.
TEST(HashLocalFiles, NamesSwappedAfterTheListingNeverHoldTheHashing) {
  TempDir d, outside;
  write_file(outside.path / "linked.stl", "linked content");
  ASSERT_EQ(::mkfifo((outside.path / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> swap;  // applied to the listed path
    bool hashed;                                // the swapped-in content counts
  } cases[] = {
      {"kept.stl", [](const fs::path&) {}, true},
      {"fifo.stl", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"fifo-link.stl", [&](const fs::path& p) { fs::create_symlink(outside.path / "fifo", p); }, false},
      {"zero-link.stl", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"tty-link.stl", [](const fs::path& p) { fs::create_symlink("/dev/tty", p); }, false},
      {"folder.stl", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"gone.stl", [](const fs::path&) {}, false},
      {"file-link.stl", [&](const fs::path& p) { fs::create_symlink(outside.path / "linked.stl", p); }, true},
  };
  for (auto& c : cases) write_file(d.path / c.name, std::string("listed ") + c.name);
  std::vector<fs::path> fifos{outside.path / "fifo"};
  std::unordered_set<std::string> want;
  detail::set_after_listing_for_tests([&](const std::vector<fs::path>& listed) {
    EXPECT_EQ(listed.size(), std::size(cases));
    for (auto& c : cases) {
      const fs::path p = d.path / c.name;
      if (std::string_view(c.name) != "kept.stl") fs::remove(p);
      c.swap(p);
      if (c.hashed) want.insert(sha256sum(p));
      if (fs::is_fifo(p)) fifos.push_back(p);
    }
  });
  OnExit unhook{[] { detail::set_after_listing_for_tests({}); }};
  for (bool given_up_token : {false, true}) {
    runtime::CancellationToken cancel;
    DownloadProgress progress;
    auto got = ends_within(
        std::chrono::seconds(60),
        [&] { return given_up_token ? hash_local_files(d.path, &cancel, &progress) : hash_local_files(d.path); },
        [&] { release_fifos(fifos); });
    ASSERT_TRUE(got) << "the hashing waited on a swapped-in name";
    EXPECT_EQ(*got, want);
    // The next round lists the originals again.
    for (auto& c : cases) {
      fs::remove(d.path / c.name);
      write_file(d.path / c.name, std::string("listed ") + c.name);
    }
    fifos.resize(1);
    want.clear();
  }
}

// A block reader's stage sees every byte once and in file order, and is done
// with a block before that block is handed out, however many reads run at
// once, however far ahead they may run, and whoever reads a block.
TEST(BlockReader, TheStageHasEveryBlockInOrderBeforeItIsHandedOut) {
  TempDir d;
  struct Case {
    const char* what;
    std::size_t size, block, readers, window;
    bool bounded;  // then the caller reads no block itself
  } cases[] = {
      {"three reads at once in a ring", 100000, 4096, 3, 4, false},
      {"four reads at once, no ring", 50000, 4096, 4, 0, false},
      {"one block of room", 10007, 1000, 1, 1, false},
      {"bounded, three reads at once", 100000, 4096, 3, 4, true},
      {"an empty file", 0, 4096, 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = random_bytes(c.size, 21);
    const fs::path p = d.path / "blocks.bin";
    write_file(p, content);
    auto opened = platform::RegularFile::open(p);
    ASSERT_TRUE(opened);
    struct Seen {
      std::mutex mu;
      std::string bytes;
    };
    auto seen = std::make_shared<Seen>();
    runtime::CancellationToken never;
    const runtime::Bound bound{runtime::Clock::time_point::max(), c.bounded ? &never : nullptr, nullptr};
    detail::BlockReader reader(std::make_shared<const platform::RegularFile>(std::move(*opened)),
                               {c.block, c.readers, c.window,
                                [seen](std::span<const std::uint8_t> b) {
                                  std::lock_guard lk(seen->mu);
                                  seen->bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
                                }},
                               bound);
    std::string handed;
    for (;;) {
      auto b = reader.next();
      ASSERT_TRUE(b) << b.error();
      if (b->empty()) break;
      handed.append(reinterpret_cast<const char*>(b->data()), b->size());
      std::lock_guard lk(seen->mu);
      ASSERT_GE(seen->bytes.size(), handed.size());
      ASSERT_TRUE(seen->bytes.compare(0, handed.size(), handed) == 0) << "at " << handed.size();
    }
    EXPECT_TRUE(handed == content);
    std::lock_guard lk(seen->mu);
    EXPECT_TRUE(seen->bytes == content) << seen->bytes.size() << " of " << content.size();
  }
}

// The body pipe hands every byte to every stage once and in order, whatever
// the pieces the receiver puts in and however slow a stage is; a failing
// stage stops the pipe with its text.
TEST(BodyPipe, EveryStageSeesTheWholeBodyInOrder) {
  const std::string body = random_bytes(200000, 5);
  struct Case {
    std::size_t slot, slots;
    std::size_t piece;  // bytes per put; 0: the body in one
    bool slow_stage;
  } cases[] = {
      {4096, 2, 1000, false}, {4096, 2, 4096, true}, {4096, 3, 10000, false},
      {1 << 20, 8, 0, false},  {7, 1, 3, true},       {4096, 4, 1, false},
  };
  for (auto& c : cases) {
    std::string seen[2];
    std::size_t biggest[2] = {0, 0};  // each stage's own: they run at once
    std::vector<detail::BodyPipe::Stage> stages;
    for (int k = 0; k < 2; ++k)
      stages.emplace_back([&, k](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        biggest[k] = std::max(biggest[k], b.size());
        if (k == 1 && c.slow_stage) std::this_thread::sleep_for(std::chrono::microseconds(20));
        seen[k].append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      });
    {
      detail::BodyPipe pipe(std::move(stages), {c.slot, c.slots});
      const std::size_t piece = c.piece ? c.piece : body.size();
      for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto n = std::min(piece, body.size() - at);
        ASSERT_TRUE(pipe.put({reinterpret_cast<const std::uint8_t*>(body.data()) + at, n}));
      }
      ASSERT_TRUE(pipe.finish());
    }
    EXPECT_TRUE(seen[0] == body && seen[1] == body) << "slot " << c.slot << " piece " << c.piece;
    EXPECT_LE(std::max(biggest[0], biggest[1]), c.slot);
  }
}

TEST(BodyPipe, AFailingStageStopsThePipeWithItsText) {
  const std::string chunk(1000, 'x');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  for (std::size_t fail_at : {0u, 5u}) {
    std::atomic<std::size_t> writes{0}, hashed{0};
    std::vector<detail::BodyPipe::Stage> stages{
        [&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
          if (writes++ == fail_at) return std::unexpected(std::string("No space left on device"));
          return {};
        },
        [&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
          ++hashed;
          return {};
        }};
    detail::BodyPipe pipe(std::move(stages), {1000, 2});
    std::expected<void, std::string> r;
    // A full ring waits for the stages, so the failure is seen within a few puts.
    for (int i = 0; i < 1000 && r; ++i) r = pipe.put(bytes);
    if (r) r = pipe.finish();
    ASSERT_FALSE(r) << fail_at;
    EXPECT_EQ(r.error(), "No space left on device");
    EXPECT_EQ(writes.load(), fail_at + 1);
    EXPECT_FALSE(pipe.finish());
  }
}

// Given up midway, the pipe is left without finish: its end waits for the
// stages, so nothing touches what they use afterwards.
TEST(BodyPipe, LeftMidwayNoStageRunsAfterItsEnd) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> ran_late{false};
  {
    std::vector<detail::BodyPipe::Stage> stages{[&, alive](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!*alive) ran_late = true;
      return {};
    }};
    detail::BodyPipe pipe(std::move(stages), {16, 4});
    const std::string piece(64, 'p');
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pipe.put({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}));
  }
  *alive = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran_late);
}

// A pool whose every worker is held until `release`: the jobs queued on it
// do not start before then, and all of them can run after.
struct HeldPool {
  static constexpr int kWorkers = 4;
  runtime::testing::Gate gate;
  std::atomic<int> holding{0};
  runtime::TaskPool pool{"held-stages", kWorkers};
  HeldPool() {
    for (int i = 0; i < kWorkers; ++i)
      EXPECT_TRUE(pool.spawn([this] {
        ++holding;
        gate.wait();
      }));
    EXPECT_TRUE(runtime::testing::eventually([this] { return holding.load() == kWorkers; }));
  }
  void release() { gate.release(); }
  ~HeldPool() {
    release();
    pool.shutdown();
  }
};

// Stage jobs that never start, or that start only once the receiving thread
// has taken their stages over: every stage still sees every byte once and in
// order, and the pipe's end does not wait for the jobs.
TEST(BodyPipe, StagesWhoseJobsDoNotStartSeeEveryByteInOrder) {
  const std::string body = random_bytes(100000, 7);
  struct Case {
    const char* what;
    std::size_t slot, slots, piece;
    std::size_t body;     // bytes of `body` put
    int release_at;       // the jobs may start after this many stage calls; -1: not before the end
  } cases[] = {
      {"ring filled again and again", 4096, 2, 1000, 100000, -1},
      {"a body smaller than the ring: only finish waits", 4096, 8, 3000, 20000, -1},
      {"one slot, odd pieces", 7, 1, 3, 5000, -1},
      {"an empty body", 4096, 2, 1000, 0, -1},
      {"jobs start midway, after the stages were taken over", 4096, 2, 1000, 100000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldPool held;
    std::string seen[2];
    std::atomic<int> calls{0}, late_calls{0};
    std::atomic<bool> ended{false};
    std::vector<detail::BodyPipe::Stage> stages;
    for (int k = 0; k < 2; ++k)
      stages.emplace_back([&, k](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        if (ended) ++late_calls;
        if (++calls == c.release_at) held.release();
        seen[k].append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      });
    const auto run = ends_within(
        std::chrono::seconds(60),
        [&]() -> std::expected<void, std::string> {
          detail::BodyPipe pipe(std::move(stages), {.slot = c.slot, .slots = c.slots, .pool = &held.pool});
          for (std::size_t at = 0; at < c.body; at += c.piece)
            if (auto r = pipe.put({reinterpret_cast<const std::uint8_t*>(body.data()) + at, std::min(c.piece, c.body - at)});
                !r)
              return r;
          return pipe.finish();
        },
        [&] { held.release(); });
    ASSERT_TRUE(run) << "the pipe waited for jobs that had not started";
    ASSERT_TRUE(*run) << run->error();
    ended = true;
    const std::string want = body.substr(0, c.body);
    EXPECT_TRUE(seen[0] == want && seen[1] == want) << seen[0].size() << " and " << seen[1].size() << " of " << want.size();
    // The jobs, once they start, find their stages taken and end.
    held.release();
    held.pool.shutdown();
    EXPECT_EQ(late_calls.load(), 0);
  }
}

// A stage that is stuck in its job holds up neither put nor finish once the
// cancel comes: they give up with the cancelled text, and so does the pipe
// from then on.
TEST(BodyPipe, ACancelEndsAWaitOnAStuckStage) {
  const std::string piece(16, 'p');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  struct Case {
    const char* what;
    int puts;  // before the call that waits
    bool waits_in_finish;
  } cases[] = {
      {"put on a full ring", 2, false},
      {"finish", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::TaskPool pool("stuck-stage", 4);
    runtime::testing::Gate stuck;
    std::atomic<bool> entered{false};
    runtime::CancellationToken cancel;
    std::vector<detail::BodyPipe::Stage> stages{[&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
      entered = true;
      stuck.wait();
      return {};
    }};
    {
      OnExit unstick{[&] { stuck.release(); }};
      detail::BodyPipe pipe(std::move(stages), {.slot = 16,
                                                .slots = 2,
                                                .cancel = &cancel,
                                                .cancelled_text = "the download was cancelled",
                                                .pool = &pool});
      ASSERT_TRUE(pipe.put(bytes));
      // The stage's job has started and is stuck in the first slot.
      ASSERT_TRUE(runtime::testing::eventually([&] { return entered.load(); }));
      for (int i = 1; i < c.puts; ++i) ASSERT_TRUE(pipe.put(bytes));
      std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
      });
      const auto r = ends_within(
          std::chrono::seconds(30), [&] { return c.waits_in_finish ? pipe.finish() : pipe.put(bytes); },
          [&] { stuck.release(); });
      canceller.join();
      ASSERT_TRUE(r) << "the wait went on past the cancel";
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), "the download was cancelled");
      EXPECT_EQ(pipe.finish().error(), "the download was cancelled");
      stuck.release();
    }
    pool.shutdown();
  }
}

// A stage or a block read whose job throws (out of memory, say) ends the
// pipe or the read with an error rather than leaving its waiter waiting.
TEST(BodyPipe, AStageWhoseJobThrowsFailsThePipe) {
  runtime::TaskPool pool("throwing-stage", 2);
  std::atomic<bool> threw{false};
  std::vector<detail::BodyPipe::Stage> stages{
      [&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
        threw = true;
        throw std::bad_alloc();
      },
      [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; }};
  const std::string piece(16, 'p');
  const auto r = ends_within(
      std::chrono::seconds(60),
      [&]() -> std::expected<void, std::string> {
        detail::BodyPipe pipe(std::move(stages), {.slot = 16, .slots = 4, .pool = &pool});
        if (auto put = pipe.put({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}); !put) return put;
        // The stage has thrown in its job, not on this thread.
        if (!runtime::testing::eventually([&] { return threw.load(); })) return std::unexpected(std::string("never ran"));
        return pipe.finish();
      },
      [] {});
  ASSERT_TRUE(r) << "the pipe waited on a stage whose job had thrown";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "background task failed");
  pool.shutdown();
}

TEST(FileLists, NamesSizesDuplicates) {
  TempDir d;
  write_file(d.path / "Scan.stl", "12345");
  write_file(d.path / "scan.stl", "123");
  const std::vector<fs::path> paths = {d.path / "Scan.stl", d.path / "scan.stl", d.path / "gone.stl", "/",
                                       d.path / "bad\xff.stl"};
  EXPECT_EQ(file_names_of(paths), (std::vector<std::string>{"Scan.stl", "scan.stl", "gone.stl"}));
  EXPECT_EQ(total_file_size(paths), 8u);
  EXPECT_EQ(total_file_size({}), 0u);
  EXPECT_TRUE(file_names_of({}).empty());
  EXPECT_EQ(exclude_duplicates(paths, {"scan.stl"}), (std::vector<fs::path>{d.path / "Scan.stl", d.path / "gone.stl"}));
}

TEST(FileLists, RetainCadResults) {
  std::vector<DownloadTarget> t = {{"/p/a_cad.stl", "1"}, {"/p/a.constructionInfo", "2"}, {"/p/b_CAD.stl", "3"},
                                   {"/p/b.constructioninfo", "4"}, {"/p/c.stl", "5"}};
  retain_cad_result_files(t);
  EXPECT_EQ(t, (std::vector<DownloadTarget>{{"/p/a_cad.stl", "1"}, {"/p/a.constructionInfo", "2"}}));
}

TEST(FileLists, DownloadTargetsSkipPresentKinds) {
  TempDir d;
  write_file(d.path / "CROWN.STL", "x");
  write_file(d.path / "tooth.constructionInfo", "x");
  write_file(d.path / "notes.txt", "x");
  model::Project p;
  p.files = {{"1", "CROWN.STL"}, {"2", "tooth.constructionInfo"}, {"3", "notes.txt"}, {"4", "new.ply"},
             {"5", "../escape.stl"}, {"6", "a/b.stl"}, {"7", ".."}};
  auto t = list_download_targets_in(d.path, p, {"ply", "stl", "dentalcad", "partialcad", "constructioninfo"});
  EXPECT_EQ(t, (std::vector<DownloadTarget>{{d.path / "notes.txt", "3"}, {d.path / "new.ply", "4"}}));
}

TEST(ProgressReader, PercentagesCancellationAndEmptyTotal) {
  auto app = std::make_shared<command::testing::RecordingApp>();
  const auto pump = [](ProgressReader& r) {
    std::vector<std::uint8_t> buf(4096);
    std::vector<std::size_t> steps;
    for (;;) {
      auto n = r.read(buf);
      if (!n) return std::make_pair(steps, n.error());
      if (*n == 0) return std::make_pair(steps, std::string());
      steps.push_back(*n);
    }
  };
  {
    ProgressReader r(app, FileBytes(10000, 7), 0, 10000, std::nullopt);
    auto [steps, err] = pump(r);
    EXPECT_EQ(steps, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(err, "");
  }
  {
    ProgressReader r(app, FileBytes(), 0, 10, std::nullopt);  // empty file: no event
    pump(r);
  }
  {
    ProgressReader r(app, FileBytes(100, 1), 0, 0, std::nullopt);  // total measured as 0
    pump(r);
  }
  {
    ProgressReader r(app, FileBytes(300, 1), 100, 200, std::nullopt);  // grew: above 100
    pump(r);
  }
  runtime::CancellationToken cancel;
  cancel.cancel();
  {
    ProgressReader r(app, FileBytes(100, 1), 0, 100, cancel);
    auto [steps, err] = pump(r);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(err, "upload cancelled");
  }
  std::vector<std::string> got;
  for (auto& e : app->events()) {
    EXPECT_EQ(e.name, "upload_file_progress");
    ASSERT_TRUE(e.payload.is_string());
    got.push_back(e.payload.dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"\"40\"", "\"81\"", "\"100\"", "\"100\"", "\"200\""}));
}

// The presigned transfers take the road every https peer of the program
// takes. The storage stand-in speaks plain HTTP, so an https request to it
// fails after the road was taken; the proxy's record shows which road.
TEST(TransferProxy, ProxyVariablesAreReadAsForEveryHttpsPeer) {
  using pellam::test_support::ConnectProxy;
  using pellam::test_support::ProxyEnv;
  PresignServer storage;
  ConnectProxy proxy;
  const std::string port = std::to_string(std::stoi(storage.base().substr(storage.base().rfind(':') + 1)));
  const std::string url = "https://localhost:" + port + "/a.stl?X-Amz-Signature=good";
  std::size_t seen = 0;
  auto fresh = [&] {
    auto all = proxy.requests();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  };
  for (const auto& row : pellam::test_support::proxy_rows(proxy, "localhost")) {
    ProxyEnv env(row.vars);
    std::vector<std::string> expected;
    if (row.proxied) expected.push_back("CONNECT localhost:" + port + " HTTP/1.1");
    if (row.proxied && row.authorization) expected.push_back(*row.authorization);
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    auto got = client->get(url, [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error().kind, HttpClient::GetError::Kind::Request) << row.what;
    EXPECT_EQ(got.error().text.find("proxy "), std::string::npos) << row.what << ": " << got.error().text;
    EXPECT_EQ(fresh(), expected) << row.what << " (GET)";
    auto put = client->put(url, {}, 1, [](std::span<std::uint8_t> b) -> std::expected<std::size_t, std::string> {
      b[0] = 'x';
      return 1;
    });
    ASSERT_FALSE(put) << row.what;
    EXPECT_EQ(fresh(), expected) << row.what << " (PUT)";
  }
}

TEST(TransferProxy, AFailingProxyIsNamedWithoutItsCredentialsOrTheQuery) {
  using pellam::test_support::ConnectProxy;
  using pellam::test_support::ProxyEnv;
  ConnectProxy refusing(407);
  std::string unreachable;
  {
    ConnectProxy gone;
    unreachable = gone.address();
  }
  for (const std::string& address : {refusing.address(), unreachable}) {
    ProxyEnv env({{"ALL_PROXY", "http://lab:s3cret@" + address}});
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    auto got = client->get("https://storage.invalid/a.stl?X-Amz-Signature=abc",
                           [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(got) << address;
    const std::string text = get_error_text(got.error());
    EXPECT_TRUE(text.starts_with("Request error: error sending request for url (https://storage.invalid/a.stl): proxy " +
                                 address + " failed: "))
        << text;
    for (const char* secret : {"s3cret", "lab:", "X-Amz-Signature"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // A value curl refuses sends nothing anywhere: not the credentials to the
  // host after its second "@", nor anything to the proxy it seems to name.
  {
    ConnectProxy seeming;
    ProxyEnv env({{"https_proxy", "http://lab:s3cret@" + seeming.address() + "@127.0.0.1"}});
    auto client = HttpClient::build();
    auto got = client->get("https://storage.invalid/a.stl?X-Amz-Signature=abc",
                           [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(got);
    EXPECT_EQ(get_error_text(got.error()),
              "Request error: error sending request for url (https://storage.invalid/a.stl): the proxy in https_proxy is "
              "not a proxy URL");
    EXPECT_TRUE(seeming.requests().empty());
  }
  // A proxy variable that cannot be read fails the transfer, naming the
  // variable but not its value.
  ProxyEnv env({{"https_proxy", "http://lab:s3cret@proxy:port"}});
  auto client = HttpClient::build();
  auto put = client->put("https://storage.invalid/a.stl?X-Amz-Signature=abc", {}, 0,
                         [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> { return 0; });
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text,
            "error sending request for url (https://storage.invalid/a.stl): the proxy in https_proxy is not a proxy URL");
  EXPECT_TRUE(put.error().local);
}

// A URL that is not an absolute http or https URL is sent nowhere, by GET,
// PUT or a redirect hop: libcurl's transfer would guess http for it and go
// straight to the target, around the proxy. The target is a listener that
// nothing accepts from; a connection to it would still be queued there.
TEST(TransferProxy, AUrlWithoutAnHttpSchemeReachesNeitherTheProxyNorTheTarget) {
  using pellam::test_support::ConnectProxy;
  using pellam::test_support::Listener;
  using pellam::test_support::ProxyEnv;
  // A transfer that wrongly went to the listener would wait for its answer.
  detail::set_request_timeout_for_tests(std::chrono::seconds(10));
  OnExit restore{[] { detail::set_request_timeout_for_tests(std::chrono::seconds(600)); }};
  Listener target;
  ConnectProxy proxy;
  PresignServer storage;
  const std::string at = "127.0.0.1:" + std::to_string(target.port);
  const std::string named = "localhost:" + std::to_string(target.port);
  const std::string query = "?X-Amz-Signature=secret";
  const std::string by_proxy = "http://" + proxy.address();
  const std::vector<ProxyEnv::Vars> roads = {
      {{"all_proxy", by_proxy}},
      {{"https_proxy", by_proxy}, {"http_proxy", by_proxy}},
  };
  const std::vector<std::string> urls = {
      named + "/a.stl" + query, at + "/a.stl" + query, named + query, "lab:pw@" + at + "/a.stl" + query,
      "mailto:x@" + at + query,  "ftp://" + at + "/a.stl" + query,   "http:" + at + "/a.stl" + query,
      "http://" + at.substr(0, at.find(':')) + ":0/a.stl" + query,
  };
  const auto drop = [](std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; };
  const auto one_byte = [](std::span<std::uint8_t> b) -> std::expected<std::size_t, std::string> {
    b[0] = 'x';
    return 1;
  };
  for (const auto& vars : roads) {
    ProxyEnv env(vars);
    const std::string road = vars.front().first;
    for (const auto& url : urls) {
      const std::string bare = url.substr(0, url.find('?'));
      const std::string refused = "error sending request for url (" + bare + "): not an absolute http or https URL: " + bare;
      auto client = HttpClient::build();
      ASSERT_TRUE(client);
      auto got = client->get(url, drop);
      ASSERT_FALSE(got) << road << " " << url;
      EXPECT_EQ(get_error_text(got.error()), "Request error: " + refused) << road;
      auto put = client->put(url, {}, 1, one_byte);
      ASSERT_FALSE(put) << road << " " << url;
      EXPECT_EQ(put.error().text, refused) << road;
      EXPECT_TRUE(put.error().local) << road << " " << url;
    }
    // A redirect to such a URL ends the GET at that hop.
    for (const std::string& hop : {named + "/b.stl", at + "/b.stl"}) {
      auto client = HttpClient::build();
      ASSERT_TRUE(client);
      auto got = client->get(storage.url("via.stl", "&redirect=" + hop + query), drop);
      ASSERT_FALSE(got) << road << " " << hop;
      EXPECT_EQ(get_error_text(got.error()), "Request error: error sending request for url (" + storage.base() +
                                                 "/via.stl): not an absolute http or https URL: " + hop)
          << road;
    }
    EXPECT_EQ(target.take_connections(), 0) << road;
  }
  // The proxy saw the first hops of the redirects, and nothing else.
  for (const auto& line : proxy.requests())
    EXPECT_TRUE(line.starts_with("GET " + storage.base() + "/via.stl?")) << line;
  EXPECT_EQ(proxy.requests().size(), 4u);
}

// Each redirect hop takes the road its own URL takes, as curl decides it hop
// by hop: through one recording proxy per scheme, to TLS and plain storage
// stand-ins that redirect.
TEST(TransferProxy, EveryRedirectHopTakesTheRoadOfItsOwnUrl) {
  using pellam::test_support::ConnectProxy;
  using pellam::test_support::ProxyEnv;
  PresignServer plain, secure(true), other(true);
  detail::set_trust_file_for_tests(std::string(PELLAM_TEST_PKI_DIR) + "/root.pem");
  struct Untrust {
    ~Untrust() { detail::set_trust_file_for_tests(""); }
  } untrust;
  write_file(secure.store.path / "real.stl", "secure");
  write_file(other.store.path / "real.stl", "other");
  const auto port_of = [](const PresignServer& s) { return s.base().substr(s.base().rfind(':') + 1); };
  const std::string S = port_of(secure), O = port_of(other);
  // The stand-ins' URLs under the names localhost and 127.0.0.1.
  const auto on = [](const std::string& host, const std::string& port, bool tls, const std::string& name,
                     const std::string& extra = "") {
    return (tls ? "https://" : "http://") + host + ":" + port + "/" + name + "?X-Amz-Signature=good" + extra;
  };
  ConnectProxy for_https, for_http;
  const std::string https_proxy = "http://" + for_https.address();
  struct Row {
    std::string what;
    ProxyEnv::Vars vars;
    std::string url;
    std::vector<std::string> via_http_proxy, via_https_proxy;  // what each proxy is asked
    std::string body;
  } rows[] = {
      {"an https URL in no_proxy, redirected outside it",
       {{"https_proxy", https_proxy}, {"no_proxy", "localhost"}},
       on("localhost", S, true, "via.stl", "&redirect=" + on("127.0.0.1", S, true, "real.stl")),
       {},
       {"CONNECT 127.0.0.1:" + S + " HTTP/1.1"},
       "secure"},
      {"a proxied URL, redirected into no_proxy",
       {{"https_proxy", https_proxy}, {"no_proxy", "localhost"}},
       on("127.0.0.1", S, true, "via.stl", "&redirect=" + on("localhost", S, true, "real.stl")),
       {},
       {"CONNECT 127.0.0.1:" + S + " HTTP/1.1"},
       "secure"},
      {"http redirected to https switches to https_proxy, without the first proxy's credentials",
       {{"http_proxy", "http://u:p@" + for_http.address()}, {"https_proxy", https_proxy}},
       on("127.0.0.1", port_of(plain), false, "via.stl", "&redirect=" + on("localhost", S, true, "real.stl")),
       {"GET " + on("127.0.0.1", port_of(plain), false, "via.stl", "&redirect=" + on("localhost", S, true, "real.stl")) +
            " HTTP/1.1",
        "Proxy-Authorization: Basic dTpw"},
       {"CONNECT localhost:" + S + " HTTP/1.1"},
       "secure"},
      {"a port-qualified no_proxy entry that bypassed the first hop, applied anew",
       {{"https_proxy", https_proxy}, {"no_proxy", "localhost:" + S}},
       on("localhost", S, true, "via.stl", "&redirect=" + on("localhost", O, true, "real.stl")),
       {},
       {"CONNECT localhost:" + O + " HTTP/1.1"},
       "other"},
      {"a port-qualified no_proxy entry that bypasses only the second hop",
       {{"https_proxy", https_proxy}, {"no_proxy", "localhost:" + O}},
       on("localhost", S, true, "via.stl", "&redirect=" + on("localhost", O, true, "real.stl")),
       {},
       {"CONNECT localhost:" + S + " HTTP/1.1"},
       "other"},
  };
  std::size_t seen_http = 0, seen_https = 0;
  const auto fresh = [](const ConnectProxy& proxy, std::size_t& seen) {
    auto all = proxy.requests();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  };
  for (const auto& row : rows) {
    std::string body;
    {
      ProxyEnv env(row.vars);
      auto client = HttpClient::build();
      ASSERT_TRUE(client);
      auto got = client->get(row.url, [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        body.append(b.begin(), b.end());
        return {};
      });
      EXPECT_TRUE(got) << row.what << ": " << (got ? "" : get_error_text(got.error()));
    }
    EXPECT_EQ(body, row.body) << row.what;
    EXPECT_EQ(fresh(for_http, seen_http), row.via_http_proxy) << row.what;
    EXPECT_EQ(fresh(for_https, seen_https), row.via_https_proxy) << row.what;
  }
}

// Redirects are followed as far as libcurl followed them, no further, and a
// hop to another host carries no credentials of the first URL.
TEST(TransferRedirects, TenHopsAtMostAndNoCredentialsToAnotherHost) {
  using pellam::test_support::ProxyEnv;
  ProxyEnv none({});
  PresignServer plain;
  write_file(plain.store.path / "real.stl", "plain");
  const auto fetch = [](const std::string& url) -> std::expected<std::string, std::string> {
    auto client = HttpClient::build();
    if (!client) return std::unexpected(client.error());
    std::string body;
    auto got = client->get(url, [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
      body.append(b.begin(), b.end());
      return {};
    });
    if (!got) return std::unexpected(get_error_text(got.error()));
    return body;
  };
  auto ten = fetch(plain.url("real.stl", "&hops=10"));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(*ten, "plain");
  auto eleven = fetch(plain.url("real.stl", "&hops=11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(),
            "Request error: error sending request for url (" + plain.base() + "/real.stl): Maximum (10) redirects followed");

  const std::string port = plain.base().substr(plain.base().rfind(':') + 1);
  auto moved = fetch("http://lab:pw@localhost:" + port + "/via.stl?X-Amz-Signature=good&redirect=" + plain.url("real.stl"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "plain");
  const std::string log = plain.log();
  const auto via = log.find("\"/via.stl\""), real = log.find("\"/real.stl\"", via);
  ASSERT_NE(via, std::string::npos) << log;
  ASSERT_NE(real, std::string::npos) << log;
  EXPECT_NE(log.substr(via, real - via).find("\"authorization\": \"Basic bGFiOnB3\""), std::string::npos) << log;
  EXPECT_EQ(log.substr(real).find("authorization"), std::string::npos) << log;
}

}  // namespace
}  // namespace pellam::transfer
