// A bindfs mount of `backing` at `path`: a FUSE file system that answers
// EINVAL to any rename flag, as NFS and CIFS do. `options` go to bindfs's -o
// ("direct_io": a share that maps no shared memory). `unavailable` says why
// no mount was made (no /dev/fuse, or bindfs failed); the test then skips.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace pellam::test_support {

struct FuseMount {
  std::filesystem::path backing, path;
  std::string unavailable;
  FuseMount(std::filesystem::path b, std::filesystem::path p, const std::string& options = "")
      : backing(std::move(b)), path(std::move(p)) {
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(path);
    if (!std::filesystem::exists("/dev/fuse")) {
      unavailable = "no /dev/fuse";
      return;
    }
    auto r = run_shell("bindfs " + (options.empty() ? "" : "-o " + shell_quote(options) + " ") + "'" +
                       backing.native() + "' '" + path.native() + "' 2>&1");
    if (r.status != 0) unavailable = "bindfs: " + r.out;
  }
  ~FuseMount() {
    if (unavailable.empty()) (void)run_shell("fusermount3 -u '" + path.native() + "' 2>&1");
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
};

}  // namespace pellam::test_support
