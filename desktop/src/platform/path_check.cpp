#include "platform/path_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pellam::platform {

PathCheck check_path(const std::string& path) {
  PathCheck c;
  c.absolute = !path.empty() && path.front() == '/';
  if (path.empty() || path.find('\0') != std::string::npos) return c;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there (a dangling link included) is missing; any other
    // failure (no permission, a share that failed) says nothing of it.
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) c.unchecked = std::error_code(e, std::system_category()).message();
    return c;
  }
  c.exists = true;
  if (S_ISREG(st.st_mode)) {
    c.kind = "file";
    c.executable = ::access(path.c_str(), X_OK) == 0;
  } else if (S_ISDIR(st.st_mode)) {
    c.kind = "folder";
  } else {
    c.kind = "other";
  }
  return c;
}

PathCheck check_path_within(const std::string& path, const runtime::Bound& bound) {
  PathCheck c;
  c.absolute = !path.empty() && path.front() == '/';
  // Nothing to look at: no file system to wait for.
  if (path.empty() || path.find('\0') != std::string::npos) return c;
  auto looked = runtime::run_bounded(bound.at(path), [path] { return check_path(path); });
  if (looked) return std::move(*looked);
  switch (looked.error()) {
    case runtime::GivenUp::Deadline:
    case runtime::GivenUp::TooManyStuck:
      c.unchecked = "the share does not answer";
      break;
    default:
      c.unchecked = runtime::given_up_text(looked.error());
  }
  return c;
}

nlohmann::json to_json(const PathCheck& c) {
  nlohmann::json j{{"absolute", c.absolute}, {"exists", c.exists}, {"kind", c.kind}, {"executable", c.executable}};
  if (!c.unchecked.empty()) j["uncheckedBecause"] = c.unchecked;
  return j;
}

}  // namespace pellam::platform
