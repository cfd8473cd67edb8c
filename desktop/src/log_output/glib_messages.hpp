// GLib's messages (GTK's, WebKit's, GIO's, dconf's ...) as records of the
// log, so that they go through its bounded writers like the program's own:
// a warning on the main thread never waits for a stopped terminal or an
// unread pipe on standard error, the way GLib's own writer would.
#pragma once

#include <chrono>

namespace pellam::log_output {

// Records under the message's GLib log domain ("Gtk", "GLib-GIO",
// "dconf"), those without one under log::targets::kGlibNoDomain. GLib's
// levels become the log's: ERROR and CRITICAL are errors, WARNING warnings,
// MESSAGE info; INFO and DEBUG, which GLib shows only when asked
// (G_MESSAGES_DEBUG), are debug records, written when the log's filter
// (PELLAM_LOG) asks for them.
//
// A message GLib ends the process for (ERROR, or a level made fatal by
// G_DEBUG, a fatal mask or --g-fatal-warnings) also goes to standard error
// at once, waited for at most kFatalLineBound, as the process ends before
// the log's writers could write it.
inline constexpr std::chrono::milliseconds kFatalLineBound{2000};

// Installs the routing, once per process (later calls do nothing); after
// the log's own set-up, before anything else uses GLib.
void take_glib_messages();

}  // namespace pellam::log_output
