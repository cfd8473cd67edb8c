// Events and call replies for the page, queued from any thread and handed
// over in order on the main loop by one source at a priority below redraws,
// a batch per run (at most kBatch items and, past its first item,
// kBatchBytes of text): a stream of progress events (one per 4,096 bytes of
// an upload) or thousands of replies at once then cannot keep the window
// from painting or its timers from firing, and each item is still delivered
// once, in the order it was queued. A batch reaches the page as one script,
// so thousands of replies cost the main thread a few scripts, not a message
// each; while the page is still running the last script, what comes in
// gathers into the next one instead of going out as a message of its own.
//
// The main thread shares as little as it can with the queuing threads:
// queuing allocates before it takes the lock, the main thread takes the lock
// once per run for everything queued so far, and what a run is done with is
// freed on a thread of its own (memory made on a worker thread goes back to
// that worker's malloc arena, whose lock thousands of busy workers hold in
// turn).
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::shell {

struct PendingEvent {
  std::string event;         // empty for a reply
  std::string payload_json;  // an event's payload as compact JSON text, or a
                             // reply's JSON text as a JSON string literal
  std::uint64_t callback = 0;  // a reply's page callback
  std::uint64_t page = 0;      // the page load that made the call
  bool ok = true;              // a reply's outcome
  bool fetched = false;        // a reply whose payload is the reference
                               // {"id", "kind"} of a body kept to be fetched
};

class PageEvents {
 public:
  using Sink = std::function<void(std::vector<PendingEvent>&)>;
  // GTK redraws at G_PRIORITY_HIGH_IDLE + 20; this runs after them.
  static constexpr int kPriority = G_PRIORITY_DEFAULT_IDLE;
  static constexpr std::size_t kBatch = 512;
  static constexpr std::size_t kBatchBytes = 256 << 10;
  // The longest a run waits for the page to finish the script before.
  static constexpr gint64 kHoldMicros = 100'000;

  PageEvents() = default;
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
  ~PageEvents();

  // Main thread, before items flow: where event batches go, and the main
  // loop's default context starts running this queue.
  void set_sink(Sink s);

  // Any thread.
  void push(std::string_view event, std::string payload_json);
  // Any thread: a call's answer for the page callback `callback` of the
  // page load marked `page`, after
  // every event queued before it, so the page sees a command's events before
  // its answer. `text_literal` is the answer's JSON text as a JSON string.
  void push_reply(std::uint64_t callback, std::uint64_t page, bool ok, std::string text_literal);
  // Any thread: the same for an answer kept in the reply bodies, `ref_json`
  // naming it.
  void push_reply_ref(std::uint64_t callback, std::uint64_t page, bool ok, std::string ref_json);

  // Main thread: delivers everything queued so far.
  void flush();

  // Main thread, from the sink: the batch went out as a script the page has
  // yet to run; the next run waits for arrived() (or kHoldMicros).
  void on_the_way();
  // Main thread: the page has run the script sent last.
  void arrived();

  struct Node;

 private:
  void enqueue(Node* n);
  // Main thread: moves what was queued behind what is ready.
  void take_queued();
  // One run: one batch; true while more are ready.
  bool run_once();
  bool has_work() const;
  // True when a run should go now; else *timeout is how long until it may
  // (-1: nothing to do).
  bool ready(GSource* s, gint* timeout) const;

  struct Source;
  static gboolean prepare(GSource* s, gint* timeout);
  static gboolean check(GSource* s);
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer);

  std::mutex mu_;
  Node* queued_head_ = nullptr;  // under mu_
  Node** queued_tail_ = &queued_head_;
  std::atomic<bool> queued_{false};
  // Main thread only.
  Node* ready_head_ = nullptr;
  Node** ready_tail_ = &ready_head_;
  GSource* source_ = nullptr;
  Sink sink_;
  gint64 held_since_ = 0;  // when the script on its way went out; 0: none
};

}  // namespace pellam::shell
