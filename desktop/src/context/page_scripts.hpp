#pragma once

#include <string_view>

namespace pellam::context {

// The dialog and shell plugins' page scripts, run in every page after the
// shell's own start-up script and before the page's scripts.
std::string_view dialog_page_script() noexcept;
std::string_view shell_page_script() noexcept;

}  // namespace pellam::context
