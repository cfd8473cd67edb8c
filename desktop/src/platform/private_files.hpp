// Folders and files that hold the user's data (store, logs, settings): folders
// 0700 and files 0600 whatever the umask, never reached through a symlink.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pellam::platform {

struct FsError {
  int code = 0;         // errno; 0 when the folder is refused on its owner or kind
  std::string message;  // the OS text, or what is wrong with the folder
};

// Creates `base`/`rel` with every missing folder. The folders below `base`
// are created 0700; those that exist must be real folders (not symlinks) of
// this user. Under the user's own folders (Existing::Tighten) an existing one
// loses write access for others and the last one is made 0700; under a
// shared folder such as the temporary one (Existing::Refuse) an existing one
// that others may enter is refused, since they may have planted something.
// `base` and its parents are created when missing but not checked.
enum class Existing { Tighten, Refuse };
std::expected<std::filesystem::path, FsError> create_private_dirs(const std::filesystem::path& base,
                                                                  const std::filesystem::path& rel,
                                                                  Existing existing = Existing::Tighten);

// Opens `file` with `flags` (O_CREAT is added), created 0600, without
// following a symlink in its last component. A file of this user that others
// may read is set to 0600. Returns the descriptor (close-on-exec) or errno.
std::expected<int, int> open_private_file(const std::filesystem::path& file, int flags);

// Sets an existing regular file of this user to 0600; nothing when missing.
void make_file_private(const std::filesystem::path& file);

}  // namespace pellam::platform
