// The signals the program relies on, whatever its parent left it.
#pragma once

namespace pellam::platform {

// Call first in main, before any thread starts (threads inherit the mask).
// A parent (nohup, a job-control shell, a service manager) may have blocked
// or ignored signals; this empties the calling thread's signal mask, gives
// SIGTERM, SIGHUP and SIGINT (the session's end, handled later on the main
// loop) and SIGCHLD (children are waited for) their default disposition, and
// ignores SIGPIPE (a peer that closes gives EPIPE, not the end of us).
void take_over_signals();

}  // namespace pellam::platform
