// parse_packages_text on a 10,000-package feed versus expat with empty
// handlers on the same bytes (target: at most 2x expat), and decide_update on
// 2,000 server x 2,000 local packages (the nested walk the check uses)
// versus a hashed lookup (target: under 50 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "update_checker/installer_config.hpp"
#include "update_checker/update.hpp"

namespace uc = pellam::update_checker;

namespace {

using pellam::bench::best_seconds;
using pellam::bench::expat_empty;

// Builds the same bytes for a given n on each call, so both parsers can be timed on one identical
// document.
std::string feed(int n) {
  std::string s = "<?xml version=\"1.0\"?>\n<Updates>\n <ApplicationName>{AnyApplication}</ApplicationName>\n";
  for (int i = 0; i < n; ++i) {
    s += " <PackageUpdate>\n  <Name>com.norvik.pellam.component" + std::to_string(i) + "</Name>\n";
    // The entity makes a parser decode text instead of copying it through; expat may hand such
    // text over in several pieces.
    s += "  <DisplayName>Component &amp; part " + std::to_string(i) + "</DisplayName>\n";
    // The second number wraps at 97 while the last keeps counting: package 100 gets 1.3.3-100.
    s += "  <Version>1." + std::to_string(i % 97) + ".3-" + std::to_string(i) + "</Version>\n";
    s += "  <ReleaseDate>2026-01-01</ReleaseDate>\n  <Default>true</Default>\n  <!-- generated -->\n";
    s += "  <SHA1>0123456789abcdef0123456789abcdef01234567</SHA1>\n </PackageUpdate>\n";
  }
  return s + "</Updates>\n";
}

}  // namespace

int main() {
  const std::string doc = feed(10'000);
  std::size_t count = 0;
  const double ours = best_seconds(7, [&] { count = uc::parse_packages_text(doc, "PackageUpdate")->size(); });
  bool ok = false;
  // A rejected document would stop expat early and make its time meaningless, so ok is printed
  // beside the figures.
  const double expat = best_seconds(7, [&] { ok = expat_empty(doc); });
  std::printf("parse_packages, %zu packages (%zu bytes): %.2f ms; expat empty handlers: %.2f ms%s\n", count,
              doc.size(), ours * 1e3, expat * 1e3, ok ? "" : " (expat failed)");
  std::printf("  ratio %.2fx expat (target <= 2.00x)\n", ours / expat);
  pellam::bench::report("parse_packages_text 10000 packages / expat (time)", ours / expat, 2, true);

  std::vector<uc::PackageInfo> server, local;
  // Equal names and versions on both sides mean no update, so neither method can stop early. The
  // local list runs backwards: component0 is first on the server and last locally, so a
  // front-to-back search that stops at the match makes 2,001,000 name comparisons in total.
  for (int i = 0; i < 2000; ++i) {
    server.push_back({"component" + std::to_string(i), uc::parse_version("1.2.3.4")});
    local.push_back({"component" + std::to_string(1999 - i), uc::parse_version("1.2.3.4")});
  }
  // Starts as true, so the "yes" printed below has to come from the call.
  bool update = true;
  const double walk = best_seconds(5, [&] { update = uc::decide_update(server, local); });
  bool hashed_update = true;
  const double hashed = best_seconds(5, [&] {
    // Built inside the timed function, so indexing counts towards the hashed time. The keys view
    // the names held in local, which must stay unchanged while the index lives.
    std::unordered_map<std::string_view, const uc::PackageInfo*> index;
    for (auto& l : local) index.emplace(l.name, &l);
    hashed_update = false;
    for (auto& s : server) {
      auto it = index.find(s.name);
      // A package absent locally, or newer on the server, settles the answer.
      if (it == index.end() || uc::compare_versions(s.version, it->second->version) > 0) {
        hashed_update = true;
        break;
      }
    }
  });
  std::printf("decision 2,000 x 2,000 (no update: %s): %.2f ms; hashed lookup: %.3f ms\n",
              !update && !hashed_update ? "yes" : "NO", walk * 1e3, hashed * 1e3);
  std::printf("  ratio %.1fx hashed (target: under 50 ms)\n", walk / hashed);
  // The limit applies to the walk's own milliseconds, not to the ratio printed above.
  pellam::bench::report("decide_update 2000 x 2000 packages (ms)", walk * 1e3, 50, true, " ms");
  return 0;
}
