#include "log/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace pellam::log {
namespace {

// One installed dispatcher and the calls inside it. A replaced one is kept
// until the last call into it has returned, so what its functions use (a
// test's capture, say) may go as soon as set or clear returns.
struct Slot {
  Dispatcher d;
  int calls = 0;  // under g_mu
};

std::mutex g_mu;
std::condition_variable g_left;  // a call left a replaced slot
Slot* g_slot = nullptr;
// The slots this thread is calling into (a dispatcher may log itself);
// plain values, so a log call from a thread's exit is still safe.
constexpr int kMaxDepth = 8;
thread_local const Slot* t_inside[kMaxDepth];
thread_local int t_depth = 0;

// Puts `next` in place and waits until no other call is inside the old
// slot; a call of this very thread into it (a dispatcher that replaces
// itself) cannot end before this returns, so it is not waited for.
void replace(Slot* next) {
  std::unique_lock lk(g_mu);
  std::unique_ptr<Slot> old(std::exchange(g_slot, next));
  if (!old) return;
  const int own = static_cast<int>(std::count(t_inside, t_inside + t_depth, old.get()));
  g_left.wait(lk, [&] { return old->calls == own; });
  // Its own call still runs the old functions: the slot is left alive
  // rather than freed under it (a small leak, never a use after free).
  if (own > 0) (void)old.release();
  // The old functions' captures go outside the lock: their destructors may log.
  lk.unlock();
}

}  // namespace

namespace detail {

Call::Call() {
  std::lock_guard lk(g_mu);
  if (!g_slot || !g_slot->d.write) return;
  // Deeper calls could not be told from other threads' by replace, which
  // would then wait for its own: a dispatcher that logs itself this deep
  // is looping anyway.
  if (t_depth >= kMaxDepth) return;
  slot_ = g_slot;
  d_ = &g_slot->d;
  ++g_slot->calls;
  t_inside[t_depth++] = g_slot;
}

Call::~Call() {
  if (!slot_) return;
  --t_depth;
  auto* slot = static_cast<Slot*>(slot_);
  std::lock_guard lk(g_mu);
  --slot->calls;
  // Every leave wakes the waiter, not only the last: a waiter whose own
  // call is inside the slot waits for the count of its calls, not for 0.
  if (slot != g_slot) g_left.notify_all();
}

}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_dispatcher(Dispatcher d) { replace(new Slot{std::move(d)}); }

void clear_dispatcher() { replace(nullptr); }

bool enabled(Level level, std::string_view target) { return detail::Call().enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
  const detail::Call d;
  if (d.enabled(level, target)) d.get()->write(Record{level, target, message});
}

void console_line(std::string line) {
  const detail::Call d;
  if (d.get() && d.get()->console) d.get()->console(std::move(line));
}

}  // namespace pellam::log
