#!/usr/bin/env bash
# Builds the program and starts it in window mode; extra arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
make run ARGS="$*"
