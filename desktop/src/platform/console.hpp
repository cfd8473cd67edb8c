// Console handling of command-line mode. A Linux program started from a shell
// already writes to the shell's terminal and the shell waits for it, so
// attaching is a no-op and detaching only flushes.
#pragma once

namespace pellam::platform {

void attach_parent_console();
void detach_console();

}  // namespace pellam::platform
