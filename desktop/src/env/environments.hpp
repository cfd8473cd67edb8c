// The built-in environments table: endpoints per mode, embedded at build time
// (CMake cache variable PELLAM_ENVIRONMENTS_FILE). The process keeps one
// mode's entry, always "live", as its Config.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"

namespace pellam::env {

struct Config {
  std::string grpc_url;
  std::string grpc_url_raw;
  std::string app_update_server_url;
  std::string quillon_update_server_url;

  bool operator==(const Config&) const = default;
};

// Record reader ("struct Config"): object form or an array of four texts.
std::expected<Config, model::JsonReadError> read_config(const nlohmann::json& value);

// Debug form: Config { grpc_url: "...", ... }
std::string debug_string(const Config& c);

// The embedded document's text.
std::string_view builtin_environments();

// Selects `mode` from a document; the error is the whole stop message
// ("Failed to parse environments.json: ...", "Mode not found in
// environments.json", "Failed to deserialize config for mode: ...").
std::expected<Config, std::string> select_config(std::string_view document, std::string_view mode);

// Stores the mode's entry of the built-in table once; every failure is fatal.
void loadenv_init(std::string_view mode);
// The stored Config; fatal "Config not initialized" before loadenv_init.
const Config& loadenv_get();

// The host (text before the first ":") of a mode's grpc_url_raw in the
// built-in table, for help texts; none when the table lacks it.
std::optional<std::string> builtin_cloud_host(std::string_view mode);

}  // namespace pellam::env
