#!/usr/bin/env bash
# Installs the Debian packages that Zepo needs for a purpose, when missing.
#   scripts/deps.sh build   compiler, CMake, wxWidgets
#   scripts/deps.sh test    the above, GoogleTest, Xvfb, aiosmtpd, Postfix tools
#   scripts/deps.sh bench   the same, strace and iproute2 (smtp-sink comes with postfix;
#                           taskset and unshare with util-linux)
#   scripts/deps.sh fuzz    clang with its libFuzzer runtime
#   scripts/deps.sh format  clang-format
# As root it runs apt-get; otherwise it prints the exact command and fails.
set -euo pipefail

build=(g++ make cmake pkg-config libwxgtk3.2-dev)
test=("${build[@]}" libgtest-dev libgmock-dev python3 python3-aiosmtpd xvfb xauth x11-utils xdotool postfix valgrind)
bench=("${test[@]}" strace iproute2 util-linux)
fuzz=(clang libclang-rt-14-dev)
format=(clang-format)

case "${1:-build}" in
build) want=("${build[@]}") ;;
test) want=("${test[@]}") ;;
bench) want=("${bench[@]}") ;;
fuzz) want=("${fuzz[@]}") ;;
format) want=("${format[@]}") ;;
*) echo "usage: $0 build|test|bench|fuzz|format" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Zepo needs these Debian packages; please run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Postfix only provides smtp-sink and a private test instance: keep the
# package from configuring and starting a system mail server.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
