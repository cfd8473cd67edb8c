// What the page may learn about a path it is about to store in the settings:
// on Windows its file dialog only offers programs; here the page asks.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "runtime/bounded.hpp"

namespace pellam::platform {

struct PathCheck {
  bool absolute = false;
  bool exists = false;
  std::string kind;  // "file", "folder", "other"; empty when it does not exist
  bool executable = false;  // a regular file this user may run
  // Why the path could not be looked at ("the share does not answer");
  // empty when it was. Unchecked, it is not known to be missing.
  std::string unchecked;
};

// Looks at the path on the caller's thread, which waits for its file system
// however long that takes.
PathCheck check_path(const std::string& path);

// How long the page's check waits for the path's file system.
inline constexpr std::chrono::seconds kPathCheckTime{2};
// The same look within `bound`, counted on the path's file system: a share
// that does not answer gives up the check (or refuses it at once while the
// share's stuck reads are at their cap) and says so in `unchecked`.
PathCheck check_path_within(const std::string& path, const runtime::Bound& bound);

// {"absolute":..,"exists":..,"kind":..,"executable":..}, and
// "uncheckedBecause" when the path could not be looked at.
nlohmann::json to_json(const PathCheck& c);

}  // namespace pellam::platform
