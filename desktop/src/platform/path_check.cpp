#include "platform/path_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace pellam::platform {

PathCheck check_path(const std::string& path) {
  PathCheck c;
  c.absolute = !path.empty() && path.front() == '/';
  if (path.empty() || path.find('\0') != std::string::npos) return c;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return c;  // a dangling link counts as missing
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

nlohmann::json to_json(const PathCheck& c) {
  return {{"absolute", c.absolute}, {"exists", c.exists}, {"kind", c.kind}, {"executable", c.executable}};
}

}  // namespace pellam::platform
