#!/usr/bin/env bash
# cmake --install puts the program, its desktop entry and its 32x32 icon
# where a Linux desktop looks for them, and the entry names both.
#   tests/app/install_test.sh BUILD-DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null

fail() { echo "$*" >&2; exit 1; }
[ -x "$prefix/bin/zepo" ] || fail "no bin/zepo"
entry="$prefix/share/applications/zepo.desktop"
icon="$prefix/share/icons/hicolor/32x32/apps/zepo.png"
[ -f "$entry" ] || fail "no share/applications/zepo.desktop"
[ -f "$icon" ] || fail "no icon in share/icons/hicolor/32x32/apps"
grep -qx 'Exec=zepo' "$entry" || fail "the entry does not start zepo"
grep -qx 'Icon=zepo' "$entry" || fail "the entry does not name the icon zepo"
# PNG signature, then the IHDR chunk: width and height, 4 bytes each.
[ "$(od -An -tx1 -N8 "$icon" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "the icon is no PNG"
[ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" = 0000002000000020 ] || fail "the icon is not 32x32"
