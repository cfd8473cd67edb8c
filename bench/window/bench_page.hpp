// The window benchmarks' page: an entry page and its script, served from
// memory as they are (no compression needed).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "context/context.hpp"

namespace pellam::bench {

class BenchPage final : public context::Assets {
 public:
  BenchPage(std::string_view index, std::string_view script) : index_(index), script_(script) {}
  void setup(AppHandle&) const override {}
  std::optional<std::vector<unsigned char>> get(std::string_view key) const override {
    std::string_view text = key == "/index.html" ? index_ : key == "/bench.js" ? script_ : std::string_view();
    if (text.empty()) return std::nullopt;
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  context::AssetIter iter() const override { return context::AssetIter({}); }
  std::vector<context::CspHash> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string_view index_, script_;
};

}  // namespace pellam::bench
