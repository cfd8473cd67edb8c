#include "log/log.hpp"

#include <memory>
#include <mutex>

namespace pellam::log {
namespace {
std::mutex g_mu;
std::shared_ptr<const Dispatcher> g_dispatcher;

std::shared_ptr<const Dispatcher> current() {
  std::lock_guard lk(g_mu);
  return g_dispatcher;
}
}  // namespace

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

void set_dispatcher(Dispatcher d) {
  auto p = std::make_shared<const Dispatcher>(std::move(d));
  std::lock_guard lk(g_mu);
  g_dispatcher = std::move(p);
}

void clear_dispatcher() {
  std::lock_guard lk(g_mu);
  g_dispatcher.reset();
}

bool enabled(Level level, std::string_view target) {
  auto d = current();
  if (!d || !d->write) return false;
  return !d->enabled || d->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto d = current();
  if (!d || !d->write) return;
  if (d->enabled && !d->enabled(level, target)) return;
  d->write(Record{level, target, message});
}

}  // namespace pellam::log
