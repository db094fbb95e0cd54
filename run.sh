#!/usr/bin/env bash
# Builds Zepo and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build
cmake -S . -B build -DZEPO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target zepo
exec build/app/zepo "$@"
