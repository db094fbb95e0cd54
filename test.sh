#!/usr/bin/env bash
# Builds Zepo with its tests and runs all of them (GUI tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
cmake -S . -B build -DZEPO_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
