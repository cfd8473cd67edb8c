#!/usr/bin/env bash
# run-one.sh <fuzzer> <seed corpus> <work folder>
# Runs one fuzzer for PELLAM_FUZZ_SECONDS (default 30) on the seeds; new
# inputs go to <work folder>/corpus, never into the committed seeds, and a
# crashing input to <work folder>/crash-*. PELLAM_FUZZ_SEED fixes the random
# seed so a run can be repeated (the test script uses one; `make fuzz` does not).
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
seconds=${PELLAM_FUZZ_SECONDS:-30}
seed=()
[[ -n ${PELLAM_FUZZ_SEED:-} ]] && seed=(-seed="$PELLAM_FUZZ_SEED")
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  "${seed[@]}" -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
