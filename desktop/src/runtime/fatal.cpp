/*
 * Both stops remove the exit files themselves, since abort and _Exit run no atexit handlers.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/exit_files.hpp"

namespace pellam::runtime {
[[noreturn]] void fatal(std::string_view message) {
  // A string_view need not end in a null, so its length bounds the print.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  remove_exit_files();
  std::abort();
}

[[noreturn]] void stop_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  remove_exit_files();
  std::_Exit(code);
}
}  // namespace pellam::runtime
