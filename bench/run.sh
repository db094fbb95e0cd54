#!/usr/bin/env bash
# Builds zepo-send and the benchmark helpers, then runs every benchmark and
# prints one table of times, peak memory and ratios against peers.
#   bench/run.sh [--no-growth] [--only render|read|send|relay|memory|gap|exit|journal]...
#                [--scale F] [--long] [--rounds N] [--budget SECONDS] [--keep]
# Exit status 1 when a target is missed at the base sizes; --scale below 1
# judges none.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
# A build of its own: the user's build/ may carry sanitizers or debug flags.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPO_GUI=ON -DZEPO_TESTS=OFF \
    -DZEPO_SANITIZE= >/dev/null
cmake --build build-bench -j4 --target zepo-send measure smtp-floor read-floor send-gap \
    journal-read script-sink >/dev/null
exec /usr/bin/python3 bench/bench.py --zepo-send build-bench/cli/zepo-send \
    --label "$(git describe --always --dirty 2>/dev/null || echo build)" \
    --helpers build-bench/bench "$@"
