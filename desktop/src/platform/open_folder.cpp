#include <gio/gio.h>

#include "platform/process.hpp"

namespace pellam::platform {

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
  if (!uri) {
    std::string text = err ? err->message : "invalid folder path";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  // The handler of file:// looks at the content type, inode/directory.
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace pellam::platform
