// Known folders on Linux, from the XDG base directories:
//   roaming application data -> $XDG_CONFIG_HOME (default ~/.config)
//   local application data   -> $XDG_DATA_HOME   (default ~/.local/share)
//   documents                -> XDG_DOCUMENTS_DIR of user-dirs.dirs (default ~/Documents)
// A folder is none when neither the variable nor $HOME gives an absolute path.
#pragma once

#include <filesystem>
#include <optional>

namespace pellam::platform {

std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> documents_dir();
// The two halves of documents_dir(): the folder recorded in user-dirs.dirs
// (the user's own choice) and the conventional ~/Documents.
std::optional<std::filesystem::path> recorded_documents_dir();
std::optional<std::filesystem::path> home_documents_dir();
std::optional<std::filesystem::path> runtime_dir();  // $XDG_RUNTIME_DIR, none when unset
std::filesystem::path temp_dir();                    // $TMPDIR or /tmp

}  // namespace pellam::platform
