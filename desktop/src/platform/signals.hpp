// The signals the program relies on, whatever its parent left it.
#pragma once

namespace pellam::platform {

// Call first in main, before any thread starts (threads inherit the mask).
// A parent (nohup, a job-control shell, a service manager) may have blocked
// or ignored signals; this empties the calling thread's signal mask, gives
// SIGCHLD (children are waited for) its default disposition, and ignores
// SIGPIPE (a peer that closes gives EPIPE, not the end of us).
// SIGTERM, SIGHUP and SIGINT (the session's end) are held from here on: the
// first one is recorded, nothing else happens, and start-up looks at
// held_end_signal() where it can end cleanly, until the window shell's main
// loop takes these signals over.
void take_over_signals();

// The first end signal held since take_over_signals; 0 when none.
int held_end_signal() noexcept;

// The end signals' default action back, for a run that ends as any command
// does (the command line); a signal held until now takes effect at once.
void release_end_signals();

}  // namespace pellam::platform
