// Decoding a response body to UTF-8 the way browsers do: the charset label
// of Content-Type by the WHATWG label table (UTF-8 when missing or unknown),
// a byte-order mark overriding it, malformed input as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellam::update_checker {

// The charset parameter of a Content-Type value, unquoted; none without one.
std::optional<std::string> charset_of(std::string_view content_type);

// The canonical encoding name for a label ("latin1" -> "windows-1252");
// none for a label the table does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `body` as UTF-8 text.
std::string decode_body(std::string_view body, std::optional<std::string_view> charset_label);

}  // namespace pellam::update_checker
