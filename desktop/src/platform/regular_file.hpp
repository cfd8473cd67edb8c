// Opening a file that someone else may have swapped for a FIFO, a device or
// a socket: the open never waits for a writer or a carrier, and only a
// regular file is handed out.
#pragma once

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <string>

namespace pellam::platform {

// Opens `path` (taken against the folder descriptor `dir` when relative)
// for reading, symbolic links followed. Gives the descriptor, close-on-exec
// and in blocking mode again, or the system's text ("not a regular file"
// for anything else than a regular file or a folder).
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path, int dir = AT_FDCWD);

}  // namespace pellam::platform
