/*
 * Keeps the mode behind an atomic pointer that is set once, so app_mode reads it without a lock.
 */
#include "env/app_mode.hpp"

#include <atomic>
#include <mutex>

#include "runtime/fatal.hpp"

namespace pellam::env {
namespace {
std::mutex g_mu;
std::atomic<const std::string*> g_mode{nullptr};
}  // namespace

std::string app_mode_from_args(const std::vector<std::string>& args) {
  for (auto& a : args)
    if (a.starts_with("mode=")) return a.substr(5);
  return "s3";
}

bool set_app_mode(std::string mode) {
  // The lock joins the check and the store, so of two concurrent callers just one stores its mode
  // and gets true.
  std::lock_guard lk(g_mu);
  if (g_mode.load() != nullptr) return false;
  g_mode.store(new std::string(std::move(mode)));  // lives for the whole run
  return true;
}

const std::string& app_mode() {
  const std::string* m = g_mode.load();
  if (m == nullptr) pellam::runtime::fatal("App mode is not initialized!");
  return *m;
}

}  // namespace pellam::env
