#!/usr/bin/env bash
# Builds with sanitizers and runs every test. Installs what a fresh Debian 12
# machine lacks first (make included), so it needs nothing by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
make test
# The release build of the program with warnings as errors: the optimiser
# finds some that the sanitizer build's -O0 does not.
make build WERROR=ON
# The tests that start threads once more, under the thread sanitizer.
make test-tsan
# Every fuzz target for 30 s on its seed corpus, all at once, with a fixed
# seed so a failure here repeats (longer random runs: `make fuzz`).
make fuzz FUZZ_SECONDS=30 FUZZ_SEED=1
