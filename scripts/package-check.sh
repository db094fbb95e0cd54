#!/usr/bin/env bash
# Builds the Debian package and checks it as Debian 12 meets it: lintian
# (no errors), desktop-file-validate and appstreamcli --pedantic on its files, the
# program's icon in every size it has, then
# `apt install` of the .deb with its dependencies, the installed
# `zepo-send --version`, the manual pages in English and in German
# (`man -L de`), and removal. Installs and removes a package, so it runs as
# root only (CI).
#   scripts/package-check.sh   the package stays in build-package/
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "$0 installs and removes the package zepo: run it as root" >&2
    exit 1
fi
if dpkg-query -W -f='${Status}' zepo 2>/dev/null | grep -q 'install ok installed'; then
    echo "$0: the package zepo is installed already; remove it first" >&2
    exit 1
fi
scripts/deps.sh package

build=build-package
# Debian's own compiler and linker flags (hardening included), as a package
# build of the archive would use them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -DZEPO_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/zepo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/zepo_*.deb)
deb=${debs[0]}
echo "package: $deb"

lintian --fail-on error --display-level '>=warning' "$deb"
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
dpkg-deb -x "$deb" "$files"
desktop-file-validate "$files/usr/share/applications/zepo.desktop"
appstreamcli validate --pedantic --no-net "$files"/usr/share/metainfo/*.metainfo.xml
# The sizes the program has: the one list in app/CMakeLists.txt.
sizes=$(sed -n 's/^set(ZEPO_ICON_SIZES \(.*\))$/\1/p' app/CMakeLists.txt)
[ -n "$sizes" ] || { echo "no ZEPO_ICON_SIZES in app/CMakeLists.txt" >&2; exit 1; }
for size in $sizes; do
    icon="$files/usr/share/icons/hicolor/${size}x${size}/apps/zepo.png"
    file -b "$icon" 2>/dev/null | grep -q "^PNG image data, $size x $size," ||
        { echo "the package has no ${size}x${size} icon" >&2; exit 1; }
done
[ -f "$files/usr/share/icons/hicolor/scalable/apps/zepo.svg" ] ||
    { echo "the package has no scalable icon" >&2; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'wx3.2-i18n' ||
    { echo "the package does not depend on wx3.2-i18n" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive
trap 'apt-get purge -y zepo >/dev/null 2>&1 || true; rm -rf "$files"' EXIT
apt-get install -y "./$deb"
[ -x /usr/bin/zepo ] || { echo "no /usr/bin/zepo after installing" >&2; exit 1; }
zepo-send --version
# Each page in each language, told apart by a heading of its own; man
# renders them under the C locale here, so the headings are ASCII.
for page in zepo zepo-send; do
    man -L en "$page" | grep -q '^DESCRIPTION' || { echo "man $page shows no English page" >&2; exit 1; }
    man -L de "$page" | grep -q '^BESCHREIBUNG' || { echo "man -L de $page shows no German page" >&2; exit 1; }
done
man zepo-send | grep -q -- '--timeout' || { echo "man zepo-send shows no page" >&2; exit 1; }
apt-get purge -y zepo
if [ -e /usr/bin/zepo-send ] || [ -e /usr/bin/zepo ]; then
    echo "the programs are still there after removing the package" >&2
    exit 1
fi
echo "package: checked, installed, run and removed"
