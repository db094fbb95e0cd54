#!/usr/bin/env bash
# Starts the built program with arguments it must ignore, finds its window by
# title, presses Escape and expects the process to end with status 0.
#   tests/app/smoke_test.sh PATH-TO-ZEPO   (needs DISPLAY and xdotool)
set -euo pipefail

"$1" --unbekannt datei.txt &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

if ! window=$(timeout 20 xdotool search --sync --name '^Zepo - Zepo$' | head -n 1) || [ -z "$window" ]; then
    echo "no window titled 'Zepo - Zepo'" >&2
    exit 1
fi
# Without a window manager keys go to the window under the pointer.
xdotool mousemove --window "$window" 20 20 key Escape

for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "the program is still running 10 s after Escape" >&2
    exit 1
fi
status=0
wait "$pid" || status=$?
trap - EXIT
if [ "$status" -ne 0 ]; then
    echo "the program ended with status $status" >&2
    exit 1
fi
