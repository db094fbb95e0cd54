#!/usr/bin/env bash
# Try Zepo without a mail server: a local SMTP server (Debian's aiosmtpd) that
# takes every message and prints it here instead of delivering it: first the
# SMTP dialogue (sender and recipients travel only there), then the message,
# its text in the charset it declares (scripts/capture_handler.py).
#   scripts/capture-server.sh [PORT]   default 2525; Ctrl+C ends it
# Then type localhost:2525 as "SMTP Server" in Zepo and send.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-2525}
# Installs python3-aiosmtpd as root; otherwise says how.
scripts/deps.sh capture
echo "Capturing mail on localhost:$port; each message is printed below. Ctrl+C ends." >&2
PYTHONPATH=scripts exec /usr/bin/python3 -m aiosmtpd -n -d -l "localhost:$port" -c capture_handler.Capture
