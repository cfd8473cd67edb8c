#!/usr/bin/env bash
# Runs every benchmark binary found under <build dir>/bench.
set -u
build=${1:?usage: run-all.sh <build dir>}
status=0
while IFS= read -r -d '' bin; do
  echo "== ${bin#"$build"/}"
  "$bin" || status=1
done < <(find "$build/bench" -path '*/CMakeFiles' -prune -o -type f -executable ! -name '*.so*' ! -name '*.sh' -print0 | sort -z)
exit $status
