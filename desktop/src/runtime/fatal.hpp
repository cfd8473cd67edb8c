// Programming errors (state read before it was set, a registry used before
// initialisation) stop the program with a fixed message.
#pragma once
#include <string_view>

namespace pellam {
[[noreturn]] void fatal(std::string_view message);
}
