// Reading an open file in fixed blocks on the blocking pool, several blocks
// at a time, while the caller takes them in file order on its own thread.
// Used where a whole file is read and hashed: the read runs ahead of the
// hashing instead of before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace pellam::platform {
class RegularFile;
}

namespace pellam::runtime {
class ClaimableJobs;
}

namespace pellam::transfer::detail {

class BlockReader {
 public:
  struct Options {
    std::size_t block;    // bytes per block
    std::size_t readers;  // blocking-pool jobs reading at once
    std::size_t window;   // blocks read ahead of the caller at most; 0: no bound
  };
  // Reads `file` up to the size it had at its open; the file stays open
  // while the reader lives. Block i lands at dest(i), which has room for one
  // block. With a window, block i may reuse the room of block i - window once
  // the caller has moved on.
  BlockReader(const platform::RegularFile& file, Options options, std::function<std::uint8_t*(std::size_t)> dest);
  // Stops the jobs and waits for those that have started: nothing writes to
  // the rooms after it.
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block in file order once it has arrived; empty at the end; or
  // the text of a failed read (the file ending before its size is one;
  // "background task failed" when no job could start or one threw). A block that no job
  // has claimed yet is read here, so a pool without a free worker holds up
  // nothing. The bytes stay valid until the next call.
  std::expected<std::span<const std::uint8_t>, std::string> next();

 private:
  struct State;
  std::shared_ptr<State> s_;
  std::unique_ptr<runtime::ClaimableJobs> jobs_;  // the block reads
  std::size_t cur_ = 0;
  bool ended_ = false;
};

}  // namespace pellam::transfer::detail
