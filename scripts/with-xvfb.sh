#!/usr/bin/env bash
# Runs a command under an X server of its own (Xvfb on a free display), so
# that GUI tests work with or without a desktop and can run in parallel.
# GTK is kept from the session's settings, accessibility bus and recent files;
# with --a11y the command gets a D-Bus session of its own instead, whose
# accessibility bus (AT-SPI) its windows join, for a test that reads them as
# a screen reader does.
#   scripts/with-xvfb.sh [--a11y] COMMAND [ARGS...]
set -euo pipefail

a11y=false
if [ "${1:-}" = --a11y ]; then
    a11y=true
    shift
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/zepo-xvfb.XXXXXX")
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

# Xvfb writes its display number to the pipe once it accepts clients.
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
if ! read -r -t 20 display <"$dir/display" || [ -z "$display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi

mkdir -p "$dir/home/config" "$dir/home/data" "$dir/home/cache" "$dir/home/state" "$dir/runtime"
chmod 700 "$dir/runtime"
bus=(env NO_AT_BRIDGE=1)
if $a11y; then
    # The bus and the AT-SPI services it starts end with the command.
    bus=(env -u NO_AT_BRIDGE -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS dbus-run-session --)
fi
status=0
env -u WAYLAND_DISPLAY DISPLAY=":$display" GDK_BACKEND=x11 GSETTINGS_BACKEND=memory \
    XDG_CONFIG_HOME="$dir/home/config" XDG_DATA_HOME="$dir/home/data" \
    XDG_CACHE_HOME="$dir/home/cache" XDG_STATE_HOME="$dir/home/state" XDG_RUNTIME_DIR="$dir/runtime" \
    "${bus[@]}" "$@" || status=$?
exit $status
