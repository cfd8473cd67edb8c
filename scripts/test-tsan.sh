#!/usr/bin/env bash
# Builds the tests that start threads (ctest label "threads") with the thread
# sanitizer in build/tsan and runs them; any report fails the run.
# Usage: test-tsan.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
build=build/tsan

# g++ 12's sanitizer runtime expects at most 28 bits of mmap randomness;
# with more (newer kernels) a binary may stop at its start with "unexpected
# memory mapping". Then everything that starts the binaries (the build's
# test discovery too) runs without address-space randomisation, or, where
# that is refused, with the randomness lowered for the run.
run=()
restore_bits=""
bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if ((bits > 28)); then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  elif [ "$(id -u)" -eq 0 ] && sysctl -q -w vm.mmap_rnd_bits=28; then
    restore_bits=$bits
    trap 'sysctl -q -w vm.mmap_rnd_bits="$restore_bits"' EXIT
  else
    echo "test-tsan: vm.mmap_rnd_bits is $bits; run as root or lower it to 28 (sysctl vm.mmap_rnd_bits=28)" >&2
    exit 1
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLAM_TSAN=ON -DPELLAM_TEST_BUILD=ON -DPELLAM_BENCH=OFF
"${run[@]}" cmake --build "$build" -j "$jobs" --target pellam_thread_tests
supp=$PWD/desktop/tests/tsan.supp
cd "$build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp" \
  "${run[@]}" ctest -L threads --output-on-failure -j "$jobs" --timeout 300
