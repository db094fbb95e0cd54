#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build folder (build-sanitize) and runs it. LeakSanitizer is part of
# ASan here, so every test program is also checked for leaks at exit.
#   scripts/sanitize.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
dir=build-sanitize
# GCC's -Wmaybe-uninitialized misfires under -fsanitize (std::optional in
# particular); the plain build keeps it.
cmake -S . -B "$dir" -DZEPO_TESTS=ON -DZEPO_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized >/dev/null
cmake --build "$dir" -j"${ZEPO_JOBS:-$(nproc)}"
export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
ctest --test-dir "$dir" --output-on-failure -j"${ZEPO_JOBS:-$(nproc)}" "$@"
