#!/usr/bin/env bash
# Runs a test program as a user without privileges. Root may read every file,
# so a test of a file this process may not read would only be skipped there
# (CI runs as root): as root, the program runs as the user nobody, from a
# copy in a folder of its own that this user can reach; as any other user, as it
# is.
#   tests/base/unprivileged.sh PROGRAM [ARGS...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    exec "$@"
fi
program=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
install -m 755 "$program" "$dir/"
cd "$dir"
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env HOME="$dir" "$dir/$(basename "$program")" "$@" || status=$?
exit "$status"
