/*
 * Resolves the user's folders from environment variables, falling back to places below the home
 * directory. Nothing is created or checked for existence here.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace pellam::platform {
namespace {

// Unset, empty and relative values all count as absent, so callers need only one test before
// falling back.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
  return p;
}

std::optional<std::filesystem::path> home() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
  if (auto p = absolute_env(var)) return p;
  if (auto h = home()) return *h / fallback;
  return std::nullopt;
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
std::optional<std::filesystem::path> user_dirs_documents() {
  // Both are needed: the first to find the file, the second to expand $HOME in its value.
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  auto h = home();
  if (!config || !h) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    // Only a line starting with the key matches, which skips comments; the first match decides the
    // result.
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // With a home of /home/u, "$HOME/Docs" becomes /home/u/Docs.
    if (v.rfind("$HOME", 0) == 0) v = h->string() + v.substr(5);
    std::filesystem::path p(v);
    // An entry equal to the home directory itself means no separate documents folder is set, so
    // documents_dir falls back to ~/Documents.
    if (p.is_absolute() && p != *h) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> local_app_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> recorded_documents_dir() { return user_dirs_documents(); }

std::optional<std::filesystem::path> home_documents_dir() {
  if (auto h = home()) return *h / "Documents";
  return std::nullopt;
}

std::optional<std::filesystem::path> documents_dir() {
  if (auto p = recorded_documents_dir()) return p;
  return home_documents_dir();
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::filesystem::path temp_dir() {
  if (auto p = absolute_env("TMPDIR")) return *p;
  return "/tmp";
}

}  // namespace pellam::platform
