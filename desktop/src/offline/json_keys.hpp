// Key conversions between the page's JSON (camelCase, oneofs as
// {"oneofKind": v, v: {...}}) and the cloud model's JSON (snake_case,
// oneofs as {"Variant": {...}}).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pellam::offline {

// snake_case keys to camelCase, recursively; values are never changed.
// Both walks are bounded: levels past model::kJsonDepthLimit become null.
nlohmann::json to_camel_case_keys(const nlohmann::json& value);
std::string camel_case_key(std::string_view key);

// The page's queued project JSON to the cloud model's form; never fails.
nlohmann::json convert_payload_for_grpc(const nlohmann::json& value);
std::string snake_case_key(std::string_view key);

// Compact JSON text; the empty text when the value cannot be written.
std::string compact_json(const nlohmann::json& value);

// A JSON integer within the signed 64-bit range.
bool is_json_i64(const nlohmann::json& v);
// Its value; only for a value that is_json_i64 accepts.
std::int64_t json_i64(const nlohmann::json& v);

// The member `key` of an object; null when absent or `obj` is no object.
const nlohmann::json* json_member(const nlohmann::json& obj, const char* key);
// The text of a string member; nullopt when absent or not a string.
std::optional<std::string> json_string_member(const nlohmann::json& obj, const char* key);

}  // namespace pellam::offline
