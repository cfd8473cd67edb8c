// Readers of a command's arguments out of the page's invocation body.
//
// Every failure is the text "invalid args `<key>` for command `<name>`:
// <cause>", which the command replies as a JSON string without running its
// body. A raw byte body fails every argument read from it; an argument
// whose key is missing, or arguments that are not a JSON object, fail with
// "command <name> missing required key <key>" (optional texts excepted).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/invocation.hpp"
#include "command/model_types.hpp"
#include "model/json_reader.hpp"

namespace pellam::settings {
struct Settings;
}

namespace pellam::command {

// The failure text of one argument read.
template <class T>
using ArgResult = std::expected<T, std::string>;

// Reads the arguments of one invocation; keeps references to the command
// name and the body, which must outlive it.
class ArgReader {
 public:
  ArgReader(std::string_view command, const InvokeBody& body) : command_(command), body_(body) {}

  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<std::int32_t> i32(std::string_view key) const;
  ArgResult<std::uint32_t> u32(std::string_view key) const;
  ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
  // Any JSON value, null included, copied unchanged.
  ArgResult<nlohmann::json> any(std::string_view key) const;

  // A value by a model reader or member kind (const json& -> std::expected<T, JsonReadError>).
  template <class Reader>
  auto record(std::string_view key, Reader&& reader) const
      -> ArgResult<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type> {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = reader(**v);
    if (!r) return std::unexpected(failure(key, r.error().message));
    return std::move(*r);
  }

  // The member `key` of the arguments object; the failure text when the body
  // is raw bytes or the key is absent.
  ArgResult<const nlohmann::json*> lookup(std::string_view key) const;
  // The member `key`, or nullptr when absent (raw bytes still fail).
  ArgResult<const nlohmann::json*> lookup_optional(std::string_view key) const;

  // "invalid args `<key>` for command `<name>`: <cause>"
  std::string failure(std::string_view key, std::string_view cause) const;

  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const InvokeBody& body_;
};

// The five record readers, each taking its argument by the key its commands use.
ArgResult<settings::Settings> read_settings_arg(std::string_view command, const InvokeBody& body,
                                                std::string_view key = "settings");
ArgResult<model::File> read_file_arg(std::string_view command, const InvokeBody& body,
                                     std::string_view key = "file");
ArgResult<model::Project> read_project_arg(std::string_view command, const InvokeBody& body,
                                           std::string_view key = "project");
ArgResult<model::DynamicScanParams> read_dynamic_scan_params_arg(std::string_view command, const InvokeBody& body,
                                                                 std::string_view key = "msg");
ArgResult<model::AuthProjectMsg> read_auth_project_msg_arg(std::string_view command, const InvokeBody& body,
                                                           std::string_view key = "msg");

}  // namespace pellam::command
