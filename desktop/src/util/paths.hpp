#pragma once
// Path and time helpers shared by the file transfer, the tool integration and
// the update checker.

#include <filesystem>
#include <string>
#include <string_view>

namespace pellam::util {

// Joins `name` to `folder` with "/" (a name with a leading separator replaces
// the folder) and returns a path whose name part has "/" for every "\", so
// relative names written with Windows separators become sub-paths. The folder
// is kept byte for byte: on this platform "\" is an ordinary file-name byte.
// Bytes that are not valid UTF-8 become U+FFFD. Never fails.
std::filesystem::path join_path_with_forward_slashes(const std::filesystem::path& folder,
                                                     std::string&& name);
std::filesystem::path join_path_with_forward_slashes(const std::filesystem::path& folder,
                                                     const std::filesystem::path& name);
std::filesystem::path join_path_with_forward_slashes(const std::filesystem::path& folder,
                                                     std::string_view name);
inline std::filesystem::path join_path_with_forward_slashes(const std::filesystem::path& folder,
                                                            const char* name) {
  return join_path_with_forward_slashes(folder, std::string_view(name));
}

// Decimal milliseconds since 1970 (optional sign) to
// "YYYY-MM-DDTHH:MM:SS.000+00:00" in UTC; milliseconds below one second are
// dropped toward 1970. Text that is not such a number, or an instant outside
// the years 1 to 9999, gives the epoch "1970-01-01T00:00:00.000+00:00".
std::string format_epoch_millis(std::string text);

}  // namespace pellam::util
