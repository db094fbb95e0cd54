#!/usr/bin/env bash
# cmake --install puts the programs, their manual pages (English and
# German), the desktop entry, the icons and the AppStream metadata where a
# Linux desktop looks for them, the entry names the program and the icon,
# and both languages say the same.
#   tests/app/install_test.sh BUILD-DIR ICON-SIZE...
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
shift

fail() { echo "$*" >&2; exit 1; }
[ -x "$prefix/bin/zepo" ] || fail "no bin/zepo"
[ -x "$prefix/bin/zepo-send" ] || fail "no bin/zepo-send"
for page in zepo zepo-send; do
    gzip -t "$prefix/share/man/man1/$page.1.gz" 2>/dev/null || fail "no manual page $page(1)"
    gzip -t "$prefix/share/man/de/man1/$page.1.gz" 2>/dev/null || fail "no German manual page $page(1)"
done
# English and German say the same: the pages' sections, entries and
# examples, the AppStream text paragraph by paragraph.
/usr/bin/python3 "$(dirname "$0")/check_languages.py" "$prefix" || fail "the languages differ"
grep -q '<launchable type="desktop-id">zepo.desktop</launchable>' "$prefix"/share/metainfo/*.metainfo.xml ||
    fail "no AppStream metadata that launches zepo.desktop"
entry="$prefix/share/applications/zepo.desktop"
[ -f "$entry" ] || fail "no share/applications/zepo.desktop"
grep -qx 'Exec=zepo' "$entry" || fail "the entry does not start zepo"
grep -qx 'Icon=zepo' "$entry" || fail "the entry does not name the icon zepo"
for size in "$@"; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/zepo.png"
    [ -f "$icon" ] || fail "no icon in share/icons/hicolor/${size}x${size}/apps"
    # PNG signature, then the IHDR chunk: width and height, 4 bytes each.
    [ "$(od -An -tx1 -N8 "$icon" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "the ${size}x${size} icon is no PNG"
    side=$(printf '%08x' "$size")
    [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" = "$side$side" ] || fail "the icon in ${size}x${size} is not ${size}x${size}"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/zepo.svg" || fail "no scalable icon"
