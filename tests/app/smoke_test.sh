#!/usr/bin/env bash
# Starts the built program with arguments it must ignore, finds its window by
# title, checks that the window carries the program's icon in every size it
# has and no other (_NET_WM_ICON, from the build tree, nothing installed),
# presses Escape and expects the process to end with status 0.
#   tests/app/smoke_test.sh PATH-TO-ZEPO SIZE...   (needs DISPLAY, xdotool and xprop)
set -euo pipefail
zepo=$1
shift
expected=$(printf '%s\n' "$@" | sort -n | tr '\n' ' ')

"$zepo" --unbekannt datei.txt &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

if ! window=$(timeout 20 xdotool search --sync --name '^Zepo - Zepo$' | head -n 1) || [ -z "$window" ]; then
    echo "no window titled 'Zepo - Zepo'" >&2
    exit 1
fi
# xprop prints each icon of the property as "Icon (W x H):"; -len: all of it.
icons=$(xprop -id "$window" -len 100000000 _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' || true)
square=$(echo "$icons" | sed -n 's/^Icon (\([0-9]*\) x \1)$/\1/p' | sort -n | tr '\n' ' ')
if [ "$square" != "$expected" ] || [ "$(echo "$icons" | grep -c .)" -ne $# ]; then
    echo "the window's icons are not the sizes built in ($expected): _NET_WM_ICON has" ${icons:-none} >&2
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
