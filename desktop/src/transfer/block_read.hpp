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

#include "runtime/bounded.hpp"
#include "transfer/transfer.hpp"

namespace pellam::platform {
class RegularFile;
}

namespace pellam::runtime {
class ClaimableJobs;
}

namespace pellam::transfer::detail {

class BlockReader {
 public:
  // Work on each block beside the caller: run on every block in file
  // order, by the thread that read it or a later block (a blocking-pool job
  // while the caller works on the blocks before), and done with a block
  // before next() hands it out. It must not throw. Once the reader has gone
  // it starts on no further block, but one it is on may end later: what it
  // uses must be its own.
  using Stage = std::function<void(std::span<const std::uint8_t>)>;
  struct Options {
    std::size_t block;    // bytes per block
    std::size_t readers;  // blocking-pool jobs reading at once
    std::size_t window;   // blocks read ahead of the caller at most; 0: no bound
    Stage each = {};
  };
  // Reads `file` up to the size it had at its open into rooms of its own:
  // with a window, a ring of that many blocks (less for a smaller file),
  // else the whole file. The reads share the file, the rooms and the stage,
  // so a read still in flight after the reader has gone touches nothing that
  // went.
  //
  // A pool without a free worker holds up nothing: without a bound, a block
  // no job has claimed yet is read here. With a bound, the caller waits for
  // no block past it (the text is the bound's, runtime::given_up_text) and
  // reads none itself: such a block goes to a bounded call's thread, and a
  // block that stalls holds only the job reading it, which ends when its
  // read does.
  BlockReader(std::shared_ptr<const platform::RegularFile> file, Options options, runtime::Bound bound = {});
  // Stops the jobs; waits for none of them.
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block in file order once it has arrived; empty at the end; or
  // the text of a failed read (the file ending before its size is one;
  // "background task failed" when no job could start or one threw). The
  // bytes stay valid until the next call.
  std::expected<std::span<const std::uint8_t>, std::string> next();
  // Without a window, once next() has given the end: the whole file.
  FileBytes take();

 private:
  struct State;
  std::shared_ptr<State> s_;
  std::unique_ptr<runtime::ClaimableJobs> jobs_;  // the block reads
  std::size_t cur_ = 0;
  bool ended_ = false;
};

}  // namespace pellam::transfer::detail
