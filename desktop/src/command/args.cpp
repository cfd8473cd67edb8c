/*
 * Turns members of a command's JSON arguments into typed values. Every read passes through
 * lookup_optional, which refuses raw bytes and too deeply nested values before a model reader sees
 * them. Required arguments go on through lookup and the record template, which runs the reader and
 * wraps its error with failure, so the page gets one form of message whatever went wrong.
 */
#include "command/args.hpp"

#include <fmt/format.h>

#include "model/json_reader.hpp"
#include "model/records.hpp"
#include "settings/settings.hpp"

namespace pellam::command {

std::string ArgReader::failure(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// The pointer leads into the invocation body and is valid only as long as that body. A null
// pointer means that the key is absent; a key holding JSON null gives a pointer to that null
// value.
ArgResult<const nlohmann::json*> ArgReader::lookup_optional(std::string_view key) const {
  if (std::holds_alternative<RawBody>(body_))
    return std::unexpected(failure(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  const auto& value = std::get<nlohmann::json>(body_);
  const auto* obj = value.get_ptr<const nlohmann::json::object_t*>();
  // Arguments that are not an object count as having no keys, so optional texts read as empty and
  // lookup reports the key as missing.
  if (obj == nullptr) return nullptr;
  auto it = obj->find(std::string(key));
  if (it == obj->end()) return nullptr;
  // Refused before any reader or body walks it.
  if (model::json_deeper_than(it->second)) return std::unexpected(failure(key, model::kRecursionLimitExceeded));
  return &it->second;
}

// Turns the null pointer of an absent key into an error, so callers may dereference a successful
// result without a test.
ArgResult<const nlohmann::json*> ArgReader::lookup(std::string_view key) const {
  auto v = lookup_optional(key);
  if (!v) return v;
  if (*v == nullptr)
    return std::unexpected(failure(key, fmt::format("command {} missing required key {}", command_, key)));
  return v;
}

ArgResult<std::string> ArgReader::text(std::string_view key) const {
  return record(key, model::text);
}

// Cannot use record, which fails on an absent key; here absence is a success holding nullopt. A
// present value of the wrong kind is still an error.
ArgResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  auto v = lookup_optional(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v == nullptr) return std::optional<std::string>{};
  auto r = model::optional(model::text)(**v);
  if (!r) return std::unexpected(failure(key, r.error().message));
  return std::move(*r);
}

ArgResult<std::int32_t> ArgReader::i32(std::string_view key) const {
  return record(key, model::i32);
}

ArgResult<std::uint32_t> ArgReader::u32(std::string_view key) const {
  return record(key, model::u32);
}

ArgResult<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
  return record(key, model::list(model::text));
}

ArgResult<nlohmann::json> ArgReader::any(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Copies the value, so the result no longer depends on the body.
  return **v;
}

// The temporary reader in this and the following functions lives until the call ends, which is
// enough because the result is returned by value.
ArgResult<settings::Settings> read_settings_arg(std::string_view command, const InvokeBody& body,
                                                std::string_view key) {
  return ArgReader(command, body).record(key, [](const nlohmann::json& v) { return settings::read_settings(v); });
}

ArgResult<model::File> read_file_arg(std::string_view command, const InvokeBody& body, std::string_view key) {
  return ArgReader(command, body).record(key, [](const nlohmann::json& v) { return model::deserialize_file(v); });
}

ArgResult<model::Project> read_project_arg(std::string_view command, const InvokeBody& body, std::string_view key) {
  return ArgReader(command, body).record(key, [](const nlohmann::json& v) { return model::deserialize_project(v); });
}

ArgResult<model::DynamicScanParams> read_dynamic_scan_params_arg(std::string_view command, const InvokeBody& body,
                                                                 std::string_view key) {
  return ArgReader(command, body).record(key,
                                         [](const nlohmann::json& v) { return model::deserialize_dynamic_scan_params(v); });
}

ArgResult<model::AuthProjectMsg> read_auth_project_msg_arg(std::string_view command, const InvokeBody& body,
                                                           std::string_view key) {
  return ArgReader(command, body).record(key, [](const nlohmann::json& v) { return model::deserialize_auth_project_msg(v); });
}

}  // namespace pellam::command
