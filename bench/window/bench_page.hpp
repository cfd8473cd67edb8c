// The window benchmarks' page: an entry page and its script, served from
// memory as they are (no compression needed).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "context/context.hpp"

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

}  // namespace pellam::bench
