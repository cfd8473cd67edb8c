/*
 * Exposes the two embedded page scripts as text by viewing the generated byte arrays in place,
 * without copying them.
 */
#include "context/page_scripts.hpp"

#include "pellam_dialog_page_script.hpp"
#include "pellam_shell_page_script.hpp"

namespace pellam::context {
namespace {
// The length comes from the span, so no terminating zero is needed.
std::string_view as_text(std::span<const unsigned char> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::string_view dialog_page_script() noexcept { return as_text(pellam_dialog_page_script()); }
std::string_view shell_page_script() noexcept { return as_text(pellam_shell_page_script()); }

}  // namespace pellam::context
