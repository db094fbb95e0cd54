#!/usr/bin/env bash
# Installs the Debian packages that Zepo needs for a purpose, when missing.
#   scripts/deps.sh build   compiler, CMake, wxWidgets and its translations, GTK's headers
#   scripts/deps.sh test    the above, GoogleTest, Xvfb, aiosmtpd, Postfix tools, postgrey,
#                           the AT-SPI bus and its Python client, the German locale's sources
#   scripts/deps.sh bench   the same, strace and iproute2 (smtp-sink comes with postfix;
#                           taskset and unshare with util-linux)
#   scripts/deps.sh fuzz    clang with its libFuzzer runtime
#   scripts/deps.sh format  clang-format
#   scripts/deps.sh package the build set and the Debian package checkers
#   scripts/deps.sh capture aiosmtpd for scripts/capture-server.sh
# As root it runs apt-get; otherwise it prints the exact commands and fails.
set -euo pipefail

build=(g++ make cmake pkg-config libwxgtk3.2-dev libgtk-3-dev wx3.2-i18n)
test=("${build[@]}" libgtest-dev libgmock-dev python3 python3-aiosmtpd xvfb xauth x11-utils xdotool postfix postgrey
      valgrind openssl sasl2-bin libsasl2-modules dbus-daemon at-spi2-core python3-pyatspi locales)
bench=("${test[@]}" strace iproute2 util-linux)
fuzz=(clang libclang-rt-14-dev)
format=(clang-format)
package=("${build[@]}" dpkg-dev file lintian desktop-file-utils appstream man-db)
capture=(python3 python3-aiosmtpd)

case "${1:-build}" in
build) want=("${build[@]}") ;;
test) want=("${test[@]}") ;;
bench) want=("${bench[@]}") ;;
fuzz) want=("${fuzz[@]}") ;;
format) want=("${format[@]}") ;;
package) want=("${package[@]}") ;;
capture) want=("${capture[@]}") ;;
*) echo "usage: $0 build|test|bench|fuzz|format|package|capture" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Postfix only provides smtp-sink and a private test instance: keep the
# package from configuring and starting a system mail server.
postfix_preset="postfix postfix/main_mailer_type select No configuration"
wants_postfix=false
for p in "${missing[@]}"; do [ "$p" = postfix ] && wants_postfix=true; done

if [ "$(id -u)" -ne 0 ]; then
    echo "Zepo needs these Debian packages; please run:" >&2
    if $wants_postfix; then
        echo "  echo '$postfix_preset' | sudo debconf-set-selections" >&2
    fi
    echo "  sudo apt-get update" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    if $wants_postfix; then
        echo "(The first line keeps Postfix from becoming this machine's mail server. The Postfix" >&2
        echo "system tests start a private instance as root; run as another user they are skipped.)" >&2
    fi
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if $wants_postfix; then
    echo "$postfix_preset" | debconf-set-selections
fi
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
