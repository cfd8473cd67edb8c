// The folder opener: GIO names the desktop's handler of inode/directory, and
// the handler starts through our own start path, so it gets what every
// program we start gets (default signals, empty mask, our priority, none of
// our descriptors) instead of whatever GLib's launcher passes on.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>
#include <string_view>

#include "platform/process.hpp"

namespace pellam::platform {
namespace {

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const { Free(p); }
};
void unref_object(GAppInfo* p) { g_object_unref(p); }
void free_text(gchar* p) { g_free(p); }
void free_strv(gchar** p) { g_strfreev(p); }
using AppInfoPtr = std::unique_ptr<GAppInfo, GFree<GAppInfo, unref_object>>;
using TextPtr = std::unique_ptr<gchar, GFree<gchar, free_text>>;
using StrvPtr = std::unique_ptr<gchar*, GFree<gchar*, free_strv>>;

std::string take_error(GError* err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

std::string text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

std::expected<std::vector<std::string>, std::string> expand_desktop_exec(const std::string& exec,
                                                                         const DesktopExecFields& fields) {
  int argc = 0;
  gchar** raw = nullptr;
  GError* err = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &raw, &err)) return std::unexpected(take_error(err, "bad Exec line"));
  StrvPtr parsed(raw);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = parsed.get()[i];
    // A code that stands alone may become several arguments or none.
    if (arg == "%f" || arg == "%F") {
      out.push_back(fields.path);
      continue;
    }
    if (arg == "%u" || arg == "%U") {
      out.push_back(fields.uri);
      continue;
    }
    if (arg.size() == 2 && arg[0] == '%' && std::string_view("dDnNvm").find(arg[1]) != std::string_view::npos)
      continue;
    if (arg == "%i") {
      if (!fields.icon.empty()) {
        out.push_back("--icon");
        out.push_back(fields.icon);
      }
      continue;
    }
    std::string expanded;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%' || k + 1 == arg.size()) {
        expanded += arg[k];
        continue;
      }
      switch (arg[++k]) {
        case '%': expanded += '%'; break;
        case 'f': case 'F': expanded += fields.path; break;
        case 'u': case 'U': expanded += fields.uri; break;
        case 'c': expanded += fields.name; break;
        case 'k': expanded += fields.desktop_file; break;
        case 'i': expanded += fields.icon; break;
        // Deprecated codes (%d %D %n %N %v %m) and unknown ones expand to nothing.
        default: break;
      }
    }
    out.push_back(std::move(expanded));
  }
  if (out.empty() || out.front().empty()) return std::unexpected("the Exec line names no program");
  return out;
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GError* err = nullptr;
  TextPtr uri(g_filename_to_uri(folder.c_str(), nullptr, &err));
  if (!uri) return std::unexpected(take_error(err, "invalid folder path"));
  // The handler of a file:// folder is that of its content type, inode/directory.
  AppInfoPtr info(g_app_info_get_default_for_type("inode/directory", FALSE));
  if (!info) return std::unexpected("No application is registered as handling inode/directory");
  if (!G_IS_DESKTOP_APP_INFO(info.get()))
    return std::unexpected("The handler of inode/directory is not a desktop entry");
  auto* desktop = G_DESKTOP_APP_INFO(info.get());
  TextPtr exec(g_desktop_app_info_get_string(desktop, "Exec"));
  if (!exec) return std::unexpected("The handler of inode/directory has no Exec line");
  TextPtr icon(g_desktop_app_info_get_string(desktop, "Icon"));
  TextPtr dir(g_desktop_app_info_get_string(desktop, "Path"));
  DesktopExecFields fields{.path = folder.string(),
                           .uri = uri.get(),
                           .name = text_or_empty(g_app_info_get_name(info.get())),
                           .icon = text_or_empty(icon.get()),
                           .desktop_file = text_or_empty(g_desktop_app_info_get_filename(desktop))};
  auto argv = expand_desktop_exec(exec.get(), fields);
  if (!argv) return std::unexpected(argv.error());
  std::filesystem::path program = argv->front();
  if (argv->front().find('/') == std::string::npos) {
    TextPtr found(g_find_program_in_path(argv->front().c_str()));
    if (!found) return std::unexpected("Failed to find the program " + argv->front());
    program = found.get();
  }
  const std::vector<std::string> args(argv->begin() + 1, argv->end());
  const bool has_dir = dir && *dir.get();
  // A session of its own: the file manager outlives us and our terminal.
  return spawn_detached(program, args, has_dir ? std::filesystem::path(dir.get()) : std::filesystem::path(),
                        {.keep_working_folder = !has_dir, .new_session = true});
}

}  // namespace pellam::platform
