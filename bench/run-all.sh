#!/usr/bin/env bash
# Runs every benchmark binary found under <build dir>/bench and ends with one
# table of their results: benchmark, figure, target, met or not. Every ratio
# is our time over the baseline's, so lower is better throughout.
set -u
build=${1:?usage: run-all.sh <build dir>}
status=0
results=$(mktemp)
trap 'rm -f "$results"' EXIT
while IFS= read -r -d '' bin; do
  echo "== ${bin#"$build"/}"
  # The window benchmark needs a display; give it a private one.
  run=("$bin")
  case "$bin" in
    *window*) [ -z "${DISPLAY:-}" ] && run=(xvfb-run -a -s "-screen 0 1280x800x24" "$bin") ;;
  esac
  "${run[@]}" | tee -a "$results"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { status=1; echo "RESULT|${bin##*/} (run failed)|-|-|not met" >> "$results"; }
done < <(find "$build/bench" -path '*/CMakeFiles' -prune -o -type f -executable ! -name '*.so*' ! -name '*.sh' -print0 | sort -z)

echo
echo "== results"
grep '^RESULT|' "$results" | cut -d'|' -f2- |
  awk -F'|' 'BEGIN { printf "%-82s %14s %16s  %s\n", "benchmark", "figure", "target", "met"; }
             { printf "%-82s %14s %16s  %s\n", $1, $2, $3, $4; }'
exit $status
