#!/usr/bin/env bash
# Makes docs/main-window.png and docs/send-window.png from the real program
# under Xvfb: fills in the form, adds an attachment and a recipient list
# through the file chooser, sends to the capture server on localhost:2525 and
# takes both windows as they are after the send.
#   scripts/screenshots.sh   (after a build; needs xdotool and imagemagick)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${ZEPO_SCREENSHOTS_UNDER_X:-}" ] || exec env ZEPO_SCREENSHOTS_UNDER_X=1 scripts/with-xvfb.sh "$0"

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

head -c 48000 /dev/urandom >"$work/Preisliste.pdf"
/usr/bin/python3 - "$work/kunden.vrx" <<'PY'
import struct, sys
def s(b): return struct.pack("<I", len(b)) + b
rows = [b"anna@example.org", b"bernd@example.org", b"keine Adresse", b"carla@example.org"]
table = struct.pack("<II", 2, len(rows)) + s(b"Name") + b"\0" * 4 + s(b"eMail") + b"\0" * 4
table += b"".join(s(b"Kunde") + s(r) for r in rows)
open(sys.argv[1], "wb").write(b"vrx\0" + struct.pack("<III", 1, 2, len(table)) + table + b"\0" * 8)
PY

scripts/capture-server.sh 2525 >"$work/capture.log" 2>&1 &
pids+=($!)
build/app/zepo &
pids+=($!)

window() { timeout 20 xdotool search --sync --name "$1" | head -n 1; }
# Keys go to the window under the pointer: there is no window manager.
point() { xdotool mousemove --window "$1" 30 30; sleep 0.3; }
type() { xdotool type --delay 50 "$1"; }
# The chooser completes a path while it is typed at its end, and garbles it
# when a completion lands between two keys: type the name, then the folder
# in front of it.
choose() {
    local chooser
    chooser=$(window "$1")
    point "$chooser"
    xdotool key ctrl+l
    type "$(basename "$2")"
    xdotool key Home
    type "$(dirname "$2")/"
    xdotool key Return
    sleep 0.8
}

main=$(window '^Zepo - Zepo$')
point "$main"
type 'localhost:2525' # replaces the selected default
# Tab selects a field's text; End leaves it unselected for the picture.
xdotool key Tab End Tab End Tab
type 'Preisliste Dezember'
xdotool key Tab
type 'Guten Tag,'
xdotool key Return Return
type 'anbei die neue Preisliste.'
xdotool key Return Return
type 'Viele Grüße'
xdotool key Return
type 'Zepo'
xdotool key Tab Return
choose '^Datei Hinzufügen$' "$work/Preisliste.pdf"
point "$main"
xdotool key Tab Tab Tab Return
choose '^Verbix Datei Empfängerliste Hinzufügen$' "$work/kunden.vrx"
point "$main"
xdotool key Tab Tab Tab Return
box=$(window '^Zepo$')
point "$box"
xdotool key Return
send=$(window '^Zepo eMail Versand$')
# The closed message box leaves the main window on top.
xdotool windowraise "$send"
point "$send"
sleep 0.5
import -window "$send" docs/send-window.png
xdotool key Escape
# After the send the form still holds everything.
point "$main"
sleep 0.5
import -window "$main" docs/main-window.png
xdotool key Escape
echo "docs/main-window.png and docs/send-window.png written; the server saw:"
grep -E "sender:|recip:|Subject:" "$work/capture.log"
