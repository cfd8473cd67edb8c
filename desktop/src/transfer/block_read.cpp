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
// A free worker takes a block at once; a held pool takes none.
constexpr auto kTakenWithin = std::chrono::milliseconds(50);
}  // namespace

// Block states change under the wait's lock and are announced on its
// condition; the caller looks at them without it too.
struct BlockReader::State : runtime::BoundedWait {
  std::shared_ptr<const platform::RegularFile> file;
  std::uint64_t size = 0;
  Options o{};
  runtime::Bound bound;
  std::size_t blocks = 0;
  FileBytes rooms;
  // Per block: kPending, kFailed or the bytes read.
  std::unique_ptr<std::atomic<int>[]> got;
  std::atomic<std::size_t> consumed{0};  // blocks the caller is done with
  std::atomic<bool> stop{false};
  std::string error;  // the first failure's text
  // Blocks the stage is done with, in order; written under mu. One thread
  // at a time stages (it holds `staging`); a read that finds it held asks
  // it to look again, so the other reads go on reading rather than wait.
  std::atomic<std::size_t> staged{0};
  std::atomic<bool> staging{false};
  std::atomic<std::uint64_t> stage_asks{0};
  // A bounded reader reads through its file system's line of calls: each
  // of its workers claims the next block in turn and ends where the window
  // is full, and the caller starts them again as it takes blocks. A worker
  // waiting in line holds no thread, and neither it nor the line keeps
  // these rooms once the caller has gone.
  bool in_line = false;
  std::size_t issued = 0;   // under mu: blocks claimed by the line's workers
  std::size_t workers = 0;  // under mu: the line's workers running or queued

  std::size_t length_of(std::size_t i) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(o.block, size - static_cast<std::uint64_t>(i) * o.block));
  }
  std::uint8_t* room(std::size_t i) { return rooms.data() + (o.window ? i % o.window : i) * o.block; }

  // Under mu.
  void publish(std::size_t i, int v) {
    got[i].store(v);
    cv.notify_all();
  }
  void fail(std::size_t i, std::string text) {
    std::lock_guard lk(mu);
    if (error.empty()) error = std::move(text);
    stop = true;
    publish(i, kFailed);
  }

  // Block i is handed out once it is read and, with a stage, staged.
  bool arrived(std::size_t i) const {
    const int v = got[i].load();
    return v == kFailed || (v != kPending && (!o.each || staged.load() > i));
  }

  // Runs the stage over the blocks read that follow the last one staged, in
  // order, up to the first block not yet read. A block's room is not read
  // into again before the caller is past it, so the stage sees the bytes
  // the caller is handed.
  void stage_blocks() {
    stage_asks.fetch_add(1);
    for (;;) {
      bool free = false;
      if (!staging.compare_exchange_strong(free, true)) return;  // its holder looks again
      const std::uint64_t asks = stage_asks.load();
      stage_ready();
      staging.store(false);
      if (stage_asks.load() == asks) return;
    }
  }
  void stage_ready() {
    for (std::size_t k = staged.load(); k < blocks && consumed.load() != kGone; k = staged.load()) {
      const int v = got[k].load();
      if (v < 0) return;
      try {
        o.each({room(k), static_cast<std::size_t>(v)});
      } catch (...) {
        fail(k, "background task failed");
        return;
      }
      std::lock_guard lk(mu);
      staged.store(k + 1);
      cv.notify_all();
    }
  }

  // Under mu: the next block a line's worker may claim, if any.
  bool may_claim() const {
    if (stop || issued >= blocks) return false;
    const std::size_t c = consumed.load();
    return c != kGone && (!o.window || issued < c + o.window);
  }
  // Starts the line's workers the blocks that may be read now need.
  static void pump(const std::shared_ptr<State>& st) {
    std::size_t start = 0;
    {
      std::lock_guard lk(st->mu);
      if (!st->may_claim()) return;
      const std::size_t c = st->consumed.load();
      std::size_t room = st->blocks - st->issued;
      if (st->o.window) room = std::min(room, c + st->o.window - st->issued);
      const std::size_t want = std::min(std::max<std::size_t>(1, st->o.readers), room);
      if (want > st->workers) start = want - st->workers;
      st->workers += start;
    }
    const std::weak_ptr<State> w = st;
    for (std::size_t k = 0; k < start; ++k) {
      if (runtime::spawn_bounded_on(*st->bound.device, [w] { work_in_line(w); },
                                    // Asked under the line's lock: it must
                                    // not become the last owner.
                                    [w] { return !w.expired(); }))
        continue;
      std::lock_guard lk(st->mu);
      --st->workers;
      if (st->workers == 0) {
        // No one will read the rest: they fail rather than keep the caller.
        if (st->error.empty()) st->error = "background task failed";
        st->stop = true;
        for (std::size_t i = st->issued; i < st->blocks; ++i) st->publish(i, kFailed);
        st->issued = st->blocks;
      }
    }
  }
  static void work_in_line(const std::weak_ptr<State>& w) {
    const auto st = w.lock();
    if (!st) return;
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lk(st->mu);
        if (!st->may_claim()) {
          --st->workers;
          return;
        }
        i = st->issued++;
      }
      st->read_block(i);
    }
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
    {
      std::lock_guard lk(mu);
      if (stop || !enter()) {
        publish(i, kFailed);
        return;
      }
    }
    auto n = file->read_at(static_cast<std::uint64_t>(i) * o.block, {room(i), length_of(i)});
    {
      std::lock_guard lk(mu);
      leave();
      if (!n) {
        if (error.empty()) error = n.error().text();
        stop = true;
        publish(i, kFailed);
        return;
      }
      publish(i, static_cast<int>(*n));
    }
    if (o.each) stage_blocks();
  }
};

BlockReader::BlockReader(std::shared_ptr<const platform::RegularFile> file, Options options, runtime::Bound bound)
    : s_(std::make_shared<State>()) {
  auto& s = *s_;
  const std::uint64_t size = file->size();
  // A stuck read counts against its own file system.
  s.bound = bound.on_device(file->device());
  s.file = std::move(file);
  s.size = size;
  s.o = options;
  s.o.block = std::max<std::size_t>(1, s.o.block);
  s.blocks = static_cast<std::size_t>((size + s.o.block - 1) / s.o.block);
  s.got = std::make_unique<std::atomic<int>[]>(std::max<std::size_t>(1, s.blocks));
  for (std::size_t i = 0; i < s.blocks; ++i) s.got[i].store(kPending);
  if (s.blocks == 0) return;
  // A ring, or the whole file where it is no larger.
  const bool ring = s.o.window && s.blocks > s.o.window;
  s.rooms.resize(ring ? s.o.window * s.o.block : static_cast<std::size_t>(size));
  if (s.bound.refused()) {
    s.fail(0, std::string(runtime::given_up_text(runtime::GivenUp::TooManyStuck)));
    return;
  }
  if (s.bound.in_line()) {
    s.in_line = true;
    State::pump(s_);
    return;
  }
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
}

std::expected<std::span<const std::uint8_t>, std::string> BlockReader::next() {
  auto& s = *s_;
  if (ended_ || cur_ >= s.blocks) return std::span<const std::uint8_t>();
  // The block handed out before is done with: its room may be read into again.
  s.consumed.store(cur_);
  s.consumed.notify_all();
  if (s.in_line) State::pump(s_);
  auto& g = s.got[cur_];
  // A block no job has claimed yet (none has started: the pool may have no
  // worker for them) is read here rather than waited for. A bounded caller
  // never blocks in a read itself: after a short look for a worker, the
  // block goes to a thread of the bounded calls, which it may leave.
  if (g.load() == kPending && jobs_) {
    if (s.bound.unbounded()) {
      runtime::OffCpu off;  // a read, as the wait for it would be
      jobs_->run_here(cur_);
    } else {
      {
        std::unique_lock lk(s.mu);
        const auto look = std::min(runtime::Clock::now() + kTakenWithin, s.bound.wait_deadline());
        runtime::wait_until_off_cpu(s.cv, lk, look, [&] { return g.load() != kPending; });
      }
      if (g.load() == kPending && jobs_->claim(cur_) &&
          !runtime::spawn_bounded([st = s_, i = cur_] { st->read_block(i); }))
        s.fail(cur_, "background task failed");
    }
  }
  std::unique_lock lk(s.mu);
  if (auto w = s.wait(lk, s.bound, [&] { return s.arrived(cur_); }); !w) {
    ended_ = true;
    s.stop = true;
    lk.unlock();
    s.consumed.store(kGone);
    s.consumed.notify_all();
    return std::unexpected(std::string(runtime::given_up_text(w.error())));
  }
  const int v = g.load();
  if (v == kFailed) {
    ended_ = true;
    return std::unexpected(s.error);
  }
  lk.unlock();
  const std::size_t n = static_cast<std::size_t>(v);
  const std::uint8_t* d = s.room(cur_);
  ++cur_;
  return std::span<const std::uint8_t>(d, n);
}

FileBytes BlockReader::take() { return std::move(s_->rooms); }

}  // namespace pellam::transfer::detail
