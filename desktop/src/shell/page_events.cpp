/*
 * Moves items through two linked lists: pushing threads append to the queued list under mu_, and
 * the main thread splices that list onto the ready list, which it reads without a lock. Each run
 * pops one batch, gives it to the sink and passes the emptied nodes on to be freed. The atomic
 * queued_ lets the loop's source see new items without locking.
 */
#include "shell/page_events.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace pellam::shell {

struct PageEvents::Node {
  PendingEvent item;
  Node* next = nullptr;
};

namespace {

using Node = PageEvents::Node;

void free_chain(Node* n) {
  while (n) delete std::exchange(n, n->next);
}

// Frees, off the main thread, what a run is done with.
class Reaper {
 public:
  static Reaper& get() {
    static auto* r = new Reaper;  // never destroyed: runs until the process ends
    return *r;
  }
  void drop(Node* chain, std::vector<PendingEvent> batch) {
    // Without the thread, the chain is freed here and `batch` when the parameter dies.
    if (!threaded_) return free_chain(chain);
    {
      std::lock_guard lk(mu_);
      work_.push_back(Spent{chain, std::move(batch)});
    }
    cv_.notify_one();
  }

 private:
  struct Spent {
    Node* chain;
    std::vector<PendingEvent> batch;
  };
  Reaper() {
    try {
      std::thread([this] { loop(); }).detach();
      threaded_ = true;
    } catch (const std::system_error&) {
      // No thread: the main thread frees as it goes.
    }
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !work_.empty(); });
      std::vector<Spent> work;
      work.swap(work_);
      // Freeing runs unlocked, so drop() on the main thread waits at most for the swap.
      lk.unlock();
      for (auto& s : work) free_chain(s.chain);
      work.clear();
      lk.lock();
    }
  }
  bool threaded_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Spent> work_;
};

}  // namespace

struct PageEvents::Source {
  // Must stay first: g_source_new allocates sizeof(Source), and the callbacks cast the GSource
  // pointer back to Source.
  GSource base;
  PageEvents* self;
};

PageEvents::~PageEvents() {
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  free_chain(ready_head_);
  free_chain(queued_head_);
}

bool PageEvents::ready(GSource* s, gint* timeout) const {
  *timeout = -1;
  if (!has_work()) return false;
  if (!held_since_) return true;
  const gint64 left = held_since_ + kHoldMicros - g_source_get_time(s);
  // The wait is rounded up to whole milliseconds: 1 µs left gives 1, where rounding down would
  // give 0 and spin the loop until the hold ends.
  if (left <= 0) return true;
  *timeout = static_cast<gint>((left + 999) / 1000);
  return false;
}

gboolean PageEvents::prepare(GSource* s, gint* timeout) { return reinterpret_cast<Source*>(s)->self->ready(s, timeout); }

gboolean PageEvents::check(GSource* s) {
  gint timeout;
  return reinterpret_cast<Source*>(s)->self->ready(s, &timeout);
}

void PageEvents::on_the_way() { held_since_ = g_get_monotonic_time(); }

void PageEvents::arrived() { held_since_ = 0; }

gboolean PageEvents::dispatch(GSource* s, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(s)->self->run_once();
  return G_SOURCE_CONTINUE;
}

void PageEvents::set_sink(Sink s) {
  sink_ = std::move(s);
  if (source_) return;
  static GSourceFuncs funcs = {&PageEvents::prepare, &PageEvents::check, &PageEvents::dispatch, nullptr, nullptr,
                               nullptr};
  source_ = g_source_new(&funcs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->self = this;
  g_source_set_priority(source_, kPriority);
  g_source_set_name(source_, "page events");
  g_source_attach(source_, nullptr);
}

bool PageEvents::has_work() const { return ready_head_ || queued_.load(std::memory_order_acquire); }

void PageEvents::enqueue(Node* n) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    *queued_tail_ = n;
    queued_tail_ = &n->next;
    wake = !queued_.exchange(true, std::memory_order_release);
  }
  // Only the first item after a take needs to wake the loop; the wake-up
  // takes no lock of the loop's.
  if (wake) g_main_context_wakeup(nullptr);
}

void PageEvents::push(std::string_view event, std::string payload_json) {
  enqueue(new Node{PendingEvent{std::string(event), std::move(payload_json)}});
}

void PageEvents::push_reply(std::uint64_t callback, std::uint64_t page, bool ok, std::string text_literal) {
  enqueue(new Node{PendingEvent{{}, std::move(text_literal), callback, page, ok}});
}

void PageEvents::push_reply_ref(std::uint64_t callback, std::uint64_t page, bool ok, std::string ref_json) {
  enqueue(new Node{PendingEvent{{}, std::move(ref_json), callback, page, ok, true}});
}

void PageEvents::take_queued() {
  std::lock_guard lk(mu_);
  // An empty queue must be skipped: its tail points at queued_head_ itself, and taking that as
  // ready_tail_ would hang later items on the wrong list.
  if (queued_head_) {
    *ready_tail_ = queued_head_;
    ready_tail_ = queued_tail_;
    queued_head_ = nullptr;
    queued_tail_ = &queued_head_;
  }
  // Cleared under the lock, so a push is either in the chain just taken or finds false here and
  // wakes the loop.
  queued_.store(false, std::memory_order_relaxed);
}

bool PageEvents::run_once() {
  // Cleared before the sink runs, which may set it again through on_the_way(); flush() comes
  // straight here and so does not wait for the page.
  held_since_ = 0;
  take_queued();
  if (!ready_head_) return false;
  Node* spent = nullptr;
  Node** spent_tail = &spent;
  auto pop = [&] {
    Node* n = ready_head_;
    ready_head_ = n->next;
    if (!ready_head_) ready_tail_ = &ready_head_;
    n->next = nullptr;
    *spent_tail = n;
    spent_tail = &n->next;
    return n;
  };
  std::vector<PendingEvent> batch;
  std::size_t bytes = 0;
  // The byte limit is tested before an item is added, so a batch may pass it: items of 100 KiB go
  // three at a time, since 200 is still below 256, and a first item of 300 KiB goes alone.
  while (ready_head_ && batch.size() < kBatch && (batch.empty() || bytes < kBatchBytes)) {
    bytes += ready_head_->item.payload_json.size();
    batch.push_back(std::move(pop()->item));
  }
  if (sink_) sink_(batch);
  Reaper::get().drop(spent, std::move(batch));
  return has_work();
}

void PageEvents::flush() {
  while (run_once()) {
  }
}

}  // namespace pellam::shell
