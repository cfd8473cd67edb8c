#!/bin/bash
# Installs the test service's node packages from the lockfile, once per
# lockfile. Another ctest run on this build tree may be using the installed
# packages, so they are never wiped in place: a new install is built aside
# and switched in by renaming a link over the old one.
#
#   install-service.sh <npm> <service dir>
set -euo pipefail
npm=$1
dir=$2
lock=$dir/package-lock.json
if [ -L "$dir/node_modules" ] && cmp -s "$lock" "$dir/node_modules/.installed-lock"; then
  exit 0
fi
stage=$(mktemp -d "$dir/install.XXXXXX")
cp "$dir/package.json" "$lock" "$stage/"
"$npm" ci --no-audit --no-fund --prefix "$stage"
cp "$lock" "$stage/node_modules/.installed-lock"
ln -s "$(basename "$stage")/node_modules" "$dir/node_modules.new.$$"
# A tree from before kept the packages in a plain folder.
if [ -d "$dir/node_modules" ] && [ ! -L "$dir/node_modules" ]; then
  rm -rf "$dir/node_modules"
fi
mv -T "$dir/node_modules.new.$$" "$dir/node_modules"
# Installs replaced more than an hour ago are no longer in use.
current=$(dirname "$(readlink "$dir/node_modules")")
find "$dir" -maxdepth 1 -name 'install.*' -type d -mmin +60 ! -name "$current" -exec rm -rf {} +
