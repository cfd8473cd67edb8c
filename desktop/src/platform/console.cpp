/*
 * Flushes the C++ streams before stdio, because they may write through its buffers.
 */
#include "platform/console.hpp"

#include <cstdio>
#include <iostream>

namespace pellam::platform {

void attach_parent_console() {}

void detach_console() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace pellam::platform
