#!/usr/bin/env bash
# Try Zepo without a mail server: a local SMTP server (Debian's aiosmtpd) that
# takes every message and prints it here instead of delivering it: first the
# SMTP dialogue (sender and recipients travel only there), then the message.
#   scripts/capture-server.sh [PORT]   default 2525; Ctrl+C ends it
# Then type localhost:2525 as "SMTP Server" in Zepo and send.
set -euo pipefail
port=${1:-2525}
if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
    echo "The capture server needs Debian's python3-aiosmtpd; please run:" >&2
    echo "  sudo apt-get install -y python3-aiosmtpd" >&2
    exit 1
fi
echo "Capturing mail on localhost:$port; each message is printed below. Ctrl+C ends." >&2
exec /usr/bin/python3 -m aiosmtpd -n -d -l "localhost:$port" -c aiosmtpd.handlers.Debugging stdout
