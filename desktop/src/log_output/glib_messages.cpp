#include "log_output/glib_messages.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "log_output/log_output.hpp"
#include "platform/fd_write.hpp"

namespace pellam::log_output {
namespace {

// The most severe of the levels a message carries decides.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & G_LOG_LEVEL_MESSAGE) return log::Level::Info;
  if (flags & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) return log::Level::Debug;
  return log::Level::Info;  // a library's own level: shown, as GLib shows it
}

void take(GLogLevelFlags flags, std::string_view domain, std::string_view message) {
  const log::Level level = level_of(flags);
  const std::string_view target = domain.empty() ? log::targets::kGlibNoDomain : domain;
  // Never waits: the log's writers queue it, or drop and count it.
  log::write(level, target, message);
  if (flags & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) {
    // GLib ends the process once this returns: the line goes out now, and
    // meanwhile the log's file writer may get to it too.
    const std::string line = format_line({level, target, message}, std::chrono::system_clock::now(), false, {});
    (void)platform::write_all_within(STDERR_FILENO, line, kFatalLineBound);
  }
}

std::string_view field_text(const GLogField& f) {
  if (!f.value) return {};
  const auto* text = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(f.length));
}

// Messages of the structured API, G_LOG_FLAG_FATAL set on the fatal ones.
GLogWriterOutput structured_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0)
      message = field_text(fields[i]);
    else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
      domain = field_text(fields[i]);
  }
  take(flags, domain, message);
  return G_LOG_WRITER_HANDLED;
}

// Messages of the older g_log API (g_warning, g_critical ... in most
// libraries). Taken here rather than in the writer: GLib's default handler
// clears G_LOG_FLAG_FATAL before it hands them on, so a critical made fatal
// would not be told from another there.
void old_api_handler(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  take(flags, domain ? std::string_view(domain) : std::string_view(), message ? std::string_view(message) : "");
}

}  // namespace

void take_glib_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_default_handler(old_api_handler, nullptr);
    g_log_set_writer_func(structured_writer, nullptr, nullptr);
  });
}

}  // namespace pellam::log_output
