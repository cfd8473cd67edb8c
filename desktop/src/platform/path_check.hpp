// What the page may learn about a path it is about to store in the settings:
// on Windows its file dialog only offers programs; here the page asks.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace pellam::platform {

struct PathCheck {
  bool absolute = false;
  bool exists = false;
  std::string kind;  // "file", "folder", "other"; empty when it does not exist
  bool executable = false;  // a regular file this user may run
};

PathCheck check_path(const std::string& path);
// {"absolute":..,"exists":..,"kind":..,"executable":..}
nlohmann::json to_json(const PathCheck& c);

}  // namespace pellam::platform
