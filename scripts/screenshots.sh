#!/usr/bin/env bash
# Makes the pictures in docs/ from the real program under Xvfb, on a German
# desktop (de_DE.UTF-8, made with localedef, so the toolkit's own texts are
# German too): fills in the form, adds an attachment and a recipient list
# through the file chooser, sends to the capture server on localhost:2525 and
# takes both windows as they are after the send (main-window.png,
# send-window.png); then the question that ending the filled-in window asks
# (quit-question.png), and a send to a port where no server listens
# (send-failed.png).
#   scripts/screenshots.sh   (after a build; needs xdotool, imagemagick and
#                             Debian's locales for localedef)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${ZEPO_SCREENSHOTS_UNDER_X:-}" ] || exec env ZEPO_SCREENSHOTS_UNDER_X=1 scripts/with-xvfb.sh "$0"

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir "$work/locale"
localedef -i de_DE -f UTF-8 "$work/locale/de_DE.UTF-8" >/dev/null 2>&1 ||
    { echo "localedef could not make de_DE.UTF-8 (Debian's package locales has its sources)" >&2; exit 1; }
german=(env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LOCPATH="$work/locale" LANG=de_DE.UTF-8)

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
"${german[@]}" build/app/zepo &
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

# The screen around a window and what stands above it, with a margin.
around() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    import -window root -crop "$((WIDTH + 80))x$((HEIGHT + 80))+$((X - 40))+$((Y - 40))" +repage "$2"
}
# Ending the filled-in window asks; Enter means "Zurück".
xdotool key Escape
question=$(window '^Zepo$')
sleep 0.5
around "$main" docs/quit-question.png
point "$question"
xdotool key Return
kill "${pids[1]}"

# A server that is not there: a port on this machine where nothing listens.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${german[@]}" build/app/zepo &
pids+=($!)
main=$(window '^Zepo - Zepo$')
point "$main"
type "localhost:$port"
xdotool key Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Return # "eMail verschicken"
send=$(window '^Zepo eMail Versand$')
box=$(window '^Zepo$')
sleep 0.8
around "$send" docs/send-failed.png
point "$box"
xdotool key Return
echo "docs/main-window.png, send-window.png, quit-question.png and send-failed.png written; the server saw:"
grep -E "sender:|recip:|Subject:" "$work/capture.log"
