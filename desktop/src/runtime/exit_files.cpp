#include "runtime/exit_files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace pellam::runtime {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::string> files;
};

// Never destroyed: the atexit handler may run after static destructors.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void remove_at_exit(const std::filesystem::path& file) {
  static const bool hooked = std::atexit([] { remove_exit_files(); }) == 0;
  (void)hooked;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.files.push_back(file.string());
}

void remove_exit_files() noexcept {
  Registry& r = registry();
  // A fatal stop may come from a thread that holds the lock; then the
  // list is read without it rather than never.
  const bool locked = r.mu.try_lock();
  for (const auto& f : r.files) ::unlink(f.c_str());
  if (locked) {
    r.files.clear();
    r.mu.unlock();
  }
}

}  // namespace pellam::runtime
