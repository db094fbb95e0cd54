#!/usr/bin/env bash
# Builds the libFuzzer targets (clang; ASan and UBSan) in build-fuzz and runs
# each one for a fixed time, starting from the seed corpus in fuzz/corpus.
#   scripts/fuzz.sh [SECONDS]   seconds per target: 25 by default (CI), more by hand
# New inputs go to build-fuzz/corpus/TARGET, crashes to build-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
scripts/deps.sh fuzz
seconds=${1:-25}
dir=build-fuzz
targets=(recipient_file_fuzzer smtp_reply_fuzzer smtp_dialogue_fuzzer mime_writer_fuzzer
    journal_reader_fuzzer)
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DZEPO_FUZZ=ON -DZEPO_TESTS=OFF -DZEPO_GUI=OFF \
    -DZEPO_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j"${ZEPO_JOBS:-$(nproc)}" --target "${targets[@]}"
mkdir -p "$dir/artifacts" "$dir/tmp"
export TMPDIR=$PWD/$dir/tmp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
    name=${t%_fuzzer}
    mkdir -p "$dir/corpus/$name"
    echo "== $t, ${seconds}s"
    "$dir/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "fuzz/corpus/$name" 2>"$dir/$name.log" ||
        { tail -n 60 "$dir/$name.log"; echo "$t failed; the input is in $dir/artifacts" >&2; exit 1; }
    grep -E '^(Done|stat::number_of_executed_units|INFO: seed corpus)' "$dir/$name.log" || true
done
echo "fuzz: ${#targets[@]} passed, 0 failed"
