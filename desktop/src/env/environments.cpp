/*
 * Picks one mode's endpoints out of the embedded JSON table and keeps them for the whole run.
 * loadenv_init selects and stores the entry, and loadenv_get then reads it through an atomic
 * pointer without a lock. select_config and builtin_cloud_host leave that stored entry alone, so
 * they work before loadenv_init too.
 */
#include "env/environments.hpp"

#include <atomic>
#include <mutex>

#include "environments_document.hpp"
#include "model/json_reader.hpp"
#include "runtime/fatal.hpp"

namespace pellam::env {
namespace {

namespace m = pellam::model;

constexpr auto config_table = m::record<Config>(
    "Config", m::field("grpc_url", &Config::grpc_url, m::text),
    m::field("grpc_url_raw", &Config::grpc_url_raw, m::text),
    m::field("app_update_server_url", &Config::app_update_server_url, m::text),
    m::field("quillon_update_server_url", &Config::quillon_update_server_url, m::text));

std::mutex g_init_mu;
std::atomic<const Config*> g_config{nullptr};

}  // namespace

std::expected<Config, model::JsonReadError> read_config(const nlohmann::json& value) {
  return config_table(value);
}

std::string debug_string(const Config& c) {
  return "Config { grpc_url: " + m::quote_text(c.grpc_url) + ", grpc_url_raw: " +
         m::quote_text(c.grpc_url_raw) + ", app_update_server_url: " +
         m::quote_text(c.app_update_server_url) + ", quillon_update_server_url: " +
         m::quote_text(c.quillon_update_server_url) + " }";
}

std::string_view builtin_environments() {
  auto bytes = environments_document();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Parser exceptions are turned into error text here. A document that is valid JSON but no object
// gives the same error as an unknown mode.
std::expected<Config, std::string> select_config(std::string_view document, std::string_view mode) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Failed to parse environments.json: ") + e.what());
  }
  if (!doc.is_object()) return std::unexpected(std::string("Mode not found in environments.json"));
  auto it = doc.find(std::string(mode));
  if (it == doc.end()) return std::unexpected(std::string("Mode not found in environments.json"));
  auto cfg = config_table(*it);  // the document is ours: its texts are moved out
  if (!cfg) return std::unexpected("Failed to deserialize config for mode: " + cfg.error().message);
  return *cfg;
}

// Relies on fatal not returning, since the entry is dereferenced right after the check. Unlike
// set_app_mode, a second call stops the program; its message shows the entry just selected, not
// the stored one.
void loadenv_init(std::string_view mode) {
  auto cfg = select_config(builtin_environments(), mode);
  if (!cfg) pellam::runtime::fatal(cfg.error());
  std::lock_guard lk(g_init_mu);
  if (g_config.load() != nullptr)
    pellam::runtime::fatal("Config already initialized: " + debug_string(*cfg));
  g_config.store(new Config(std::move(*cfg)));  // lives for the whole run
}

const Config& loadenv_get() {
  const Config* c = g_config.load();
  if (c == nullptr) pellam::runtime::fatal("Config not initialized");
  return *c;
}

// Parses the table anew on each call, and any failure becomes "none".
std::optional<std::string> builtin_cloud_host(std::string_view mode) {
  auto cfg = select_config(builtin_environments(), mode);
  if (!cfg) return std::nullopt;
  auto raw = cfg->grpc_url_raw;
  // With no ":" find gives npos and the whole text is returned; "host:443" gives "host". The value
  // must not start with a scheme, or that would be returned instead.
  return raw.substr(0, raw.find(':'));
}

}  // namespace pellam::env
