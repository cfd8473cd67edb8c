#include "transfer/block_read.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "platform/regular_file.hpp"
#include "runtime/runtime.hpp"

namespace pellam::transfer::detail {

namespace {
constexpr int kPending = -2;
constexpr int kFailed = -1;
// `consumed` once the caller has gone.
constexpr std::size_t kGone = std::numeric_limits<std::size_t>::max();
}  // namespace

struct BlockReader::State {
  const platform::RegularFile* file;
  std::uint64_t size;
  Options o;
  std::function<std::uint8_t*(std::size_t)> dest;
  std::size_t blocks;
  // Per block: kPending, kFailed or the bytes read.
  std::unique_ptr<std::atomic<int>[]> got;
  std::atomic<std::size_t> consumed{0};  // blocks the caller is done with
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string error;

  std::size_t length_of(std::size_t i) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(o.block, size - static_cast<std::uint64_t>(i) * o.block));
  }

  void fail(std::size_t i, std::string text) {
    {
      std::lock_guard lk(mu);
      if (error.empty()) error = std::move(text);
    }
    stop = true;
    got[i].store(kFailed);
    got[i].notify_all();
  }

  // Block i, claimed by a job or the caller, read into its room. A claimed
  // block is always finished (read, failed or given up) so the caller never
  // waits on it for ever; once one failed, the rest are given up.
  void read_block(std::size_t i) {
    if (o.window) {
      for (std::size_t c = consumed.load(); c != kGone && i >= c + o.window; c = consumed.load()) consumed.wait(c);
      if (consumed.load() == kGone) {
        fail(i, "background task failed");
        return;
      }
    }
    if (stop) {
      got[i].store(kFailed);
      got[i].notify_all();
      return;
    }
    auto n = file->read_at(static_cast<std::uint64_t>(i) * o.block, {dest(i), length_of(i)});
    if (!n) {
      fail(i, n.error().text());
      return;
    }
    got[i].store(static_cast<int>(*n));
    got[i].notify_all();
  }
};

BlockReader::BlockReader(const platform::RegularFile& file, Options options,
                         std::function<std::uint8_t*(std::size_t)> dest)
    : s_(std::make_shared<State>()) {
  auto& s = *s_;
  s.file = &file;
  const std::uint64_t size = file.size();
  s.size = size;
  s.o = options;
  s.o.block = std::max<std::size_t>(1, s.o.block);
  s.dest = std::move(dest);
  s.blocks = static_cast<std::size_t>((size + s.o.block - 1) / s.o.block);
  s.got = std::make_unique<std::atomic<int>[]>(std::max<std::size_t>(1, s.blocks));
  for (std::size_t i = 0; i < s.blocks; ++i) s.got[i].store(kPending);
  if (s.blocks == 0) return;
  jobs_ = std::make_unique<runtime::ClaimableJobs>(
      s.blocks, [st = s_](std::size_t i) { st->read_block(i); },
      [st = s_](std::size_t i, const std::string& error) { st->fail(i, error); });
  if (jobs_->start(runtime::blocking_pool(), std::min(std::max<std::size_t>(1, s.o.readers), s.blocks)) == 0)
    s.fail(0, "background task failed");
}

BlockReader::~BlockReader() {
  auto& s = *s_;
  s.stop = true;
  s.consumed.store(kGone);
  s.consumed.notify_all();
  if (jobs_) jobs_->stop();
}

std::expected<std::span<const std::uint8_t>, std::string> BlockReader::next() {
  auto& s = *s_;
  if (ended_ || cur_ >= s.blocks) return std::span<const std::uint8_t>();
  // The block handed out before is done with: its room may be read into again.
  s.consumed.store(cur_);
  s.consumed.notify_all();
  auto& g = s.got[cur_];
  // A block no job has claimed yet (none has started: the pool may have no
  // worker for them) is read here rather than waited for.
  if (g.load() == kPending) {
    runtime::OffCpu off;  // a read, as the wait for it would be
    jobs_->run_here(cur_);
  }
  int v = g.load();
  if (v == kPending) {
    runtime::OffCpu off;  // the read is on the blocking pool
    for (; v == kPending; v = g.load()) g.wait(v);
  }
  if (v == kFailed) {
    ended_ = true;
    std::lock_guard lk(s.mu);
    return std::unexpected(s.error);
  }
  const std::size_t n = static_cast<std::size_t>(v);
  const std::uint8_t* d = s.dest(cur_);
  ++cur_;
  return std::span<const std::uint8_t>(d, n);
}

}  // namespace pellam::transfer::detail
