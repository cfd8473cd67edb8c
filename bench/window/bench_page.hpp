// The window benchmarks' page: an entry page and its script, served from
// memory as they are (no compression needed); the store they run against and
// their 10 ms tick.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "offline_sql/profile.hpp"
#include "offline_sql/project.hpp"

namespace pellam::bench {

// The entry page only loads the script.
inline constexpr std::string_view kBenchIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
    "<script src=\"/bench.js\"></script></head><body>bench</body></html>";

class BenchPage final : public context::Assets {
 public:
  explicit BenchPage(std::string_view script) : script_(script) {}
  void setup(AppHandle&) const override {}
  std::optional<std::vector<unsigned char>> get(std::string_view key) const override {
    std::string_view text = key == "/index.html" ? kBenchIndex : key == "/bench.js" ? script_ : std::string_view();
    if (text.empty()) return std::nullopt;
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  context::AssetIter iter() const override { return context::AssetIter({}); }
  std::vector<context::CspHash> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string_view script_;
};

// A profile and 100 projects, each with two teeth when `teeth`.
inline std::expected<void, std::string> fill_store(offline::DbPool& pool, bool teeth) {
  if (!offline::save_offline_profile(pool, {{"id", "u"}, {"email", "e"}, {"role", 1}, {"surname", "s"},
                                            {"firstname", "f"}, {"companyId", "C9"}}))
    return std::unexpected(std::string("profile not stored"));
  for (int i = 0; i < 100; ++i) {
    nlohmann::json project = {{"patientFirstName", "Ann"}, {"patientLastName", "Lee"},
                              {"caseName", "Case " + std::to_string(i)}};
    if (teeth) project["teeth"] = {{{"idxs", {11, 12}}, {"material", 2}}};
    if (!offline::create_offline_project(pool, project)) return std::unexpected(std::string("project not stored"));
  }
  return {};
}

// The 10 ms tick on the main loop; a run that hangs ends after 900 s rather
// than holding the benchmarks.
inline void start_ticks(GSourceFunc on_tick, const char* name) {
  g_timeout_add(10, on_tick, nullptr);
  g_timeout_add_seconds(900, [](gpointer name) -> gboolean {
    std::fprintf(stderr, "%s benchmark timed out\n", static_cast<const char*>(name));
    std::_Exit(1);
  }, const_cast<char*>(name));
}

}  // namespace pellam::bench
