/*
 * Moves queued events to the sink in batches, from an idle callback or from flush. The mutex
 * guards the queue and the source id, and source_ is nonzero exactly while an idle source is
 * attached.
 */
#include "platform/gtk/page_events.hpp"

#include <algorithm>
#include <iterator>

namespace pellam::gtk {

PageEvents::~PageEvents() {
  std::lock_guard lk(mu_);
  if (source_) g_source_remove(source_);
}

void PageEvents::push(std::string_view event, std::string payload_json) {
  std::lock_guard lk(mu_);
  pending_.push_back(PendingEvent{std::string(event), std::move(payload_json)});
  // One source serves however many events are waiting; a second would only duplicate it.
  if (!source_) source_ = g_idle_add_full(kPriority, &PageEvents::on_idle, this, nullptr);
}

bool PageEvents::deliver_batch() {
  std::vector<PendingEvent> batch;
  {
    std::lock_guard lk(mu_);
    // 1,200 waiting events leave in runs of 512, 512 and 176.
    const auto end = pending_.begin() + static_cast<long>(std::min(kBatch, pending_.size()));
    batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
    pending_.erase(pending_.begin(), end);
  }
  // The sink runs without the lock, so it can push further events without deadlocking.
  if (!batch.empty() && sink_) sink_(batch);
  std::lock_guard lk(mu_);
  return !pending_.empty();
}

void PageEvents::flush() {
  while (deliver_batch()) {
  }
}

gboolean PageEvents::on_idle(gpointer p) {
  auto* self = static_cast<PageEvents*>(p);
  self->deliver_batch();
  // Stays attached while events wait; a push meanwhile found it attached.
  std::lock_guard lk(self->mu_);
  if (!self->pending_.empty()) return G_SOURCE_CONTINUE;
  // Cleared under the same lock as the emptiness check, so a later push sees 0 and attaches a new
  // source.
  self->source_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace pellam::gtk
