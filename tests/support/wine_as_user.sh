#!/usr/bin/env bash
# Runs a Windows test program under Wine as an ordinary user, for the tests whose
# case needs a user that the file system's permissions hold back: Wine run by
# root writes read-only files all the same, as root does on Linux.
#   tests/support/wine_as_user.sh WINE_SH PREFIX PROGRAM [ARGS...]
# Run by root, the program runs as the user nobody in PREFIX, a Wine prefix of
# that user's own (Wine takes only a prefix its user owns), made on first use;
# run by anybody else, as that user. The prefix's wineserver is stopped after.
set -euo pipefail
[ "$#" -ge 3 ] || { echo "usage: $0 WINE_SH PREFIX PROGRAM [ARGS...]" >&2; exit 2; }
wine_sh=$1
prefix=$2
shift 2

if [ "$(id -u)" -ne 0 ]; then
  status=0
  "$wine_sh" "$prefix" run "$@" || status=$?
  "$wine_sh" "$prefix" stop || true
  exit "$status"
fi

command -v setpriv >/dev/null || { echo "$0: setpriv is missing. On Debian: sudo apt-get install util-linux" >&2; exit 1; }
user_id=$(id -u nobody)
group_id=$(id -g nobody)
mkdir -p "$prefix"
chown "$user_id:$group_id" "$prefix"
# The program, its neighbours and the scripts must be reachable by that user.
for path in "$wine_sh" "$1"; do
  setpriv --reuid="$user_id" --regid="$group_id" --clear-groups test -r "$path" ||
    { echo "$0: the user nobody cannot read $path" >&2; exit 1; }
done
as_user=(setpriv --reuid="$user_id" --regid="$group_id" --clear-groups env HOME="$prefix" USER=nobody LOGNAME=nobody)
status=0
# Wine's prefix lives inside the user's own one: wine.sh makes it on first use.
"${as_user[@]}" "$wine_sh" "$prefix/wine" run "$@" || status=$?
"${as_user[@]}" "$wine_sh" "$prefix/wine" stop || true
exit "$status"
