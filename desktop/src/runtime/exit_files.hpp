// Files that exist only while this process runs (the single-instance socket,
// the tray's icon file) and are removed at every exit: a normal return from
// main, std::exit, and a fatal stop.
#pragma once

#include <filesystem>

namespace pellam::runtime {

void remove_at_exit(const std::filesystem::path& file);
// Removes every registered file now; safe to call more than once.
void remove_exit_files() noexcept;

}  // namespace pellam::runtime
