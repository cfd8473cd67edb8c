// Value texts of the work-parameter database: booleans, 32-bit floats and
// signed 32-bit integers, with the failure descriptions of the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "exocad_config/xml_reader.hpp"

namespace pellam::exocad_config {

// Exactly "true"/"1" or "false"/"0".
std::expected<bool, ReadError> parse_bool(std::string_view text);
// Optional sign, digits with an optional fraction, optional exponent, or
// inf/infinity/nan in any case; nearest single-precision value.
std::expected<float, ReadError> parse_f32(std::string_view text);
// Optional sign and at least one digit, within the 32-bit range.
std::expected<std::int32_t, ReadError> parse_i32(std::string_view text);
// Optional "+" and at least one digit, within the unsigned 32-bit range.
std::expected<std::uint32_t, ReadError> parse_u32(std::string_view text);

}  // namespace pellam::exocad_config
