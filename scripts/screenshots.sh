#!/usr/bin/env bash
# Makes the pictures in docs/ from the real program under Xvfb, on a German
# desktop (de_DE.UTF-8, made with localedef, so the toolkit's own texts are
# German too): fills in the form, adds an attachment and a recipient list
# through the file chooser, sends to the capture server on localhost:2525 and
# takes both windows as they are after the send (main-window.png,
# send-window.png); then the question that ending the filled-in window asks
# (quit-question.png), a send to a port where no server listens
# (send-failed.png), a send that waits because the server asks it to
# (send-waiting.png: a loopback server that takes two recipients, then
# answers MAIL FROM with "450 4.7.1 Error: too much mail from 127.0.0.1"),
# and, after that send was cut off, the question whether the next one goes
# on to the rest (resume-question.png).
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
# A window that is found is not yet painted, and nothing tells when it is: the
# short pauses before a picture give it the time to draw.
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

# The form of every picture but the failed send: server, subject, text, the
# attachment and the list; then "eMail verschicken".
fill() {
    main=$(window '^Zepo - Zepo$')
    point "$main"
    type "$1" # replaces the selected default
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
}

fill 'localhost:2525'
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
kill "${pids[2]}"

# A server that asks to wait: it takes two recipients of the first message
# (then "too many recipients"), answers the next MAIL FROM with a rate limit
# and takes everything after that. The window waits a minute; cut off during
# the wait, the journal (in a state folder of its own) holds who has the
# message, and the next "eMail verschicken" asks whether to go on.
/usr/bin/python3 - >"$work/later.port" <<'PY' &
import asyncio
mails = 0
async def session(reader, writer):
    global mails
    say = lambda line: writer.write(line.encode() + b"\r\n")
    say("220 localhost ESMTP")
    taken = 0
    while line := await reader.readline():
        command = line.decode("ascii", "replace").strip().upper()
        if command.startswith("MAIL"):
            mails += 1
            taken = 0
            say("450 4.7.1 Error: too much mail from 127.0.0.1" if mails == 2 else "250 2.1.0 Ok")
        elif command.startswith("RCPT"):
            taken += 1
            say("452 4.5.3 Error: too many recipients" if mails == 1 and taken > 2 else "250 2.1.5 Ok")
        elif command == "DATA":
            say("354 End data with <CR><LF>.<CR><LF>")
            while (await reader.readline()) not in (b".\r\n", b""):
                pass
            say("250 2.0.0 Ok: queued")
        elif command == "QUIT":
            say("221 2.0.0 Bye")
            break
        else:
            say("250 Ok")
        await writer.drain()
    await writer.drain()
    writer.close()
async def main():
    server = await asyncio.start_server(session, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
PY
pids+=($!)
for _ in $(seq 50); do [ -s "$work/later.port" ] && break; sleep 0.1; done
mkdir -m 700 "$work/state"
XDG_STATE_HOME="$work/state" "${german[@]}" build/app/zepo &
pids+=($!)
fill "localhost:$(cat "$work/later.port")"
send=$(window '^Zepo eMail Versand$')
xdotool windowraise "$send"
point "$send"
sleep 1.5
import -window "$send" docs/send-waiting.png
# Closing asks; a click on "Versand abbrechen", the right one of its two
# buttons, cuts the mailing off. Only the questions and boxes on the screen:
# GTK's hidden leader window carries the program's name too.
shown() { timeout 20 xdotool search --sync --onlyvisible --name "$1" | head -n 1; }
xdotool key Escape
question=$(shown '^Zepo$')
eval "$(xdotool getwindowgeometry --shell "$question")"
xdotool mousemove --window "$question" $((WIDTH * 3 / 4)) $((HEIGHT - 15)) click 1
sleep 0.8
point "$send"
xdotool key Escape
# The button that sent has the focus again: the same message once more.
point "$main"
xdotool key Return
send=$(window '^Zepo eMail Versand$')
question=$(shown '^Zepo$')
sleep 0.8
around "$send" docs/resume-question.png
point "$question"
xdotool key Return # "An die übrigen senden"
sleep 1
box=$(shown '^Zepo$')
point "$box"
xdotool key Return
echo "docs/main-window.png, send-window.png, quit-question.png, send-failed.png, send-waiting.png and"
echo "resume-question.png written; the capture server saw:"
grep -E "sender:|recip:|Subject:" "$work/capture.log"
