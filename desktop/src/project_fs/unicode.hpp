// The Unicode classes the folder and file names are built with (ICU).
#pragma once

#include <string>
#include <string_view>

namespace pellam::project_fs::detail {

bool is_white_space(char32_t c);     // White_Space
bool is_decimal_digit(char32_t c);   // Nd
std::string to_lower(std::string_view utf8);  // full lower-casing
std::string to_upper(std::string_view utf8);  // full upper-casing
std::string trim_white_space(std::string_view utf8);

}  // namespace pellam::project_fs::detail
