#!/bin/sh
# Runs a test in a mount namespace of its own with private propagation, so
# the mounts it makes never reach the host. Where no such namespace can be
# made (no root, no unshare) the test is skipped.
set -eu
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
  echo "mount namespaces need root and unshare: skipped"
  exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "no mount namespace can be made here: skipped"
  exit 77
fi
export PELLAM_TEST_MOUNT_NS=1
exec unshare --mount --propagation private "$@"
