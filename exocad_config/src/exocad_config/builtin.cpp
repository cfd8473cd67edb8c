// Linked only when the built-in database target exists.
#include "exocad_builtin_database.hpp"
#include "exocad_config/config.hpp"

namespace pellam::exocad_config {

std::expected<ExocadConfig, std::string> load_exocad_config() {
  return load_exocad_config(exocad_builtin_database());
}

bool install_builtin_exocad_config() { return install_exocad_config(load_exocad_config()); }

}  // namespace pellam::exocad_config
