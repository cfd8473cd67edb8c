// Events for the page, queued from any thread and delivered in order on the
// main loop by one idle source at a priority below redraws, a batch per run:
// a stream of progress events (one per 4,096 bytes of an upload) then
// cannot keep the window from painting, and each event is still delivered
// once, in the order it was queued.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>


namespace pellam::gtk {

struct PendingEvent {
  std::string event;
  std::string payload_json;  // the payload's compact JSON text
};

class PageEvents {
 public:
  using Sink = std::function<void(std::vector<PendingEvent>&)>;
  // GTK redraws at G_PRIORITY_HIGH_IDLE + 20; this runs after them.
  static constexpr int kPriority = G_PRIORITY_DEFAULT_IDLE;
  static constexpr std::size_t kBatch = 512;

  PageEvents() = default;
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
  ~PageEvents();

  // Main thread, before events flow.
  void set_sink(Sink s) { sink_ = std::move(s); }

  // Any thread.
  void push(std::string_view event, std::string payload_json);

  // Main thread: delivers everything queued so far, e.g. before a reply, so
  // the page sees a command's events before its answer.
  void flush();

 private:
  // Delivers at most one batch; true while more are waiting.
  bool deliver_batch();
  static gboolean on_idle(gpointer self);

  std::mutex mu_;
  std::deque<PendingEvent> pending_;
  guint source_ = 0;  // the idle source while one is attached
  Sink sink_;
};

}  // namespace pellam::gtk
