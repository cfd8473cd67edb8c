// JSON texts for the page. Texts from the file system may hold bytes that
// are not UTF-8; those become U+FFFD rather than failing the reply.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellam::command {

// Compact JSON text of a value (json, or ordered_json to keep member order).
template <class Json>
std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON string text ("..." with the standard escapes).
inline std::string json_string_text(std::string_view s) { return dump_compact(nlohmann::json(std::string(s))); }

// A JSON string value whose text is valid UTF-8.
inline nlohmann::json clean_string(std::string_view s) {
  return nlohmann::json::parse(dump_compact(nlohmann::json(std::string(s))));
}

}  // namespace pellam::command
