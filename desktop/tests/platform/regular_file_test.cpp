// The regular-file helper against real FIFOs, links and folders, and against
// a name swapped between a FIFO's link and a regular file while it is opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/regular_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using pellam::platform::kNotRegularFile;
using pellam::platform::RegularFile;

namespace {

// The writing end of a FIFO that counts how often a reader opened it: each
// blocking open for writing returns once a reader has opened the other end,
// however briefly.
class OpenCountingFifo {
 public:
  explicit OpenCountingFifo(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    writer_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (!stop_) ++opens_;
        ::close(fd);
      }
      done_ = true;
    });
  }
  ~OpenCountingFifo() {
    stop_ = true;
    // Our own reader opens wake the writer until it has seen the stop.
    while (!done_) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer_.join();
  }
  int opens() const { return opens_; }

 private:
  fs::path path_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<int> opens_{0};
  std::thread writer_;
};

std::string error_of(const std::expected<RegularFile, pellam::platform::FileError>& f) {
  return f ? std::string("opened") : f.error().text();
}

}  // namespace

TEST(RegularFile, OnlyARegularFileIsOpenedAndNothingElseIsTouched) {
  pellam::test_support::TempDir tmp("pellam-regular");
  OpenCountingFifo fifo(tmp.path / "fifo");
  std::ofstream(tmp.path / "file") << "content";
  fs::create_directory(tmp.path / "dir");
  fs::create_symlink(tmp.path / "fifo", tmp.path / "fifo-link");
  fs::create_symlink(tmp.path / "file", tmp.path / "file-link");
  fs::create_symlink("/dev/zero", tmp.path / "zero-link");
  struct Case {
    const char* name;
    RegularFile::Links links;
    std::string want;
  } cases[] = {
      {"file", RegularFile::Links::Follow, "opened"},
      {"file-link", RegularFile::Links::Follow, "opened"},
      {"file-link", RegularFile::Links::Refuse, std::strerror(ELOOP)},
      {"fifo", RegularFile::Links::Follow, std::string(kNotRegularFile)},
      {"fifo-link", RegularFile::Links::Follow, std::string(kNotRegularFile)},
      {"fifo-link", RegularFile::Links::Refuse, std::strerror(ELOOP)},
      {"zero-link", RegularFile::Links::Follow, std::string(kNotRegularFile)},
      {"dir", RegularFile::Links::Follow, std::strerror(EISDIR)},
      {"missing", RegularFile::Links::Follow, std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = RegularFile::open(tmp.path / c.name, AT_FDCWD, c.links);
    EXPECT_EQ(error_of(f), c.want);
    if (f) {
      EXPECT_EQ(f->read_rest().value_or("failed"), "content");
    }
  }
  // Relative to a folder's descriptor too.
  const int dir = ::open(tmp.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(error_of(RegularFile::open("file", dir)), "opened");
  EXPECT_EQ(error_of(RegularFile::open("fifo-link", dir)), kNotRegularFile);
  ::close(dir);
  EXPECT_EQ(fifo.opens(), 0);
}

// A neighbour swaps a regular file and a link to a FIFO in and out of one
// name as fast as it can while the name is opened over and over: the FIFO
// is never opened, whichever way the swap falls.
TEST(RegularFile, ANameSwappedForALinkToAFifoNeverOpensTheFifo) {
  pellam::test_support::TempDir tmp("pellam-regular");
  OpenCountingFifo fifo(tmp.path / "fifo");
  const fs::path name = tmp.path / "scan.stl", other = tmp.path / "other";
  std::ofstream(name) << "regular";
  fs::create_symlink(tmp.path / "fifo", other);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) {
        ADD_FAILURE() << "RENAME_EXCHANGE: " << std::strerror(errno);
        return;
      }
      ++swaps;
    }
  });
  int regular = 0, refused = 0, attempts = 0;
  std::string unexpected;
  // Enough rounds that the swap falls between the look and the open many
  // times (the old helper opened the FIFO about once in twelve); a loaded
  // machine gets the time it needs for both outcomes to show.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (attempts < 20000 || regular < 100 || refused < 100) {
    if (std::chrono::steady_clock::now() > deadline) break;
    ++attempts;
    auto f = RegularFile::open(name);
    if (f) {
      if (f->read_rest().value_or("") == "regular") ++regular;
      else unexpected = "a regular file read other bytes";
    } else if (f.error().reason == kNotRegularFile) {
      ++refused;
    } else {
      unexpected = f.error().text();
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(fifo.opens(), 0) << "of " << attempts << " opens, " << swaps << " swaps";
  EXPECT_TRUE(unexpected.empty()) << unexpected;
  EXPECT_GE(regular, 100);
  EXPECT_GE(refused, 100);
}
