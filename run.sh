#!/usr/bin/env bash
# Builds Zepo (the desktop program and zepo-send) and starts the desktop
# program.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build
cmake -S . -B build -DZEPO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target zepo zepo-send
exec build/app/zepo "$@"
