// The work-parameter database loader on any document bytes: loading is
// deterministic, and a loaded configuration's lookups find each of its own
// work types and materials by name (the first of equal names).
#include "exocad_config/config.hpp"
#include "exocad_config/work_parameter_db.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> doc(data, size);
  auto db = pellam::exocad_config::parse_work_parameter_db(doc);
  auto config = pellam::exocad_config::load_exocad_config(doc);
  FUZZ_CHECK(db.has_value() == config.has_value());
  if (!config) {
    FUZZ_CHECK(!config.error().empty());
    FUZZ_CHECK(config.error() == pellam::exocad_config::load_exocad_config(doc).error());
    return 0;
  }
  for (const auto& wt : config->work_types) {
    const auto* found = pellam::exocad_config::find_work_type(*config, wt.ShortName);
    FUZZ_CHECK(found != nullptr && found->ShortName == wt.ShortName);
    for (const auto& m : wt.materials) {
      const auto* mat = pellam::exocad_config::find_material(wt, m.material.ShortName);
      FUZZ_CHECK(mat != nullptr && mat->material.ShortName == m.material.ShortName);
    }
  }
  FUZZ_CHECK(config->work_types.size() == pellam::exocad_config::resolve_exocad_config(*db).work_types.size());
  return 0;
}
