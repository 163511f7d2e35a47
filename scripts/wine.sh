#!/usr/bin/env bash
# Runs Windows programs of the cross-build under Wine in a prefix of their own,
# never the user's ~/.wine, and with no display: the unit tests need none.
#   scripts/wine.sh PREFIX run PROGRAM [ARGS...]   makes the prefix if absent, runs PROGRAM
#                                                  (VELMORAD_NETWORK_DRIVE names a drive of
#                                                  the type remote, see network_drive)
#   scripts/wine.sh PREFIX start                   makes the prefix if absent, starts a wineserver that stays
#   scripts/wine.sh PREFIX stop                    stops the prefix's wineserver and waits for it
# ctest runs every test executable through `run` (the cross-build's emulator),
# `start` before the first test and `stop` after the last.
set -euo pipefail
[ "$#" -ge 2 ] || { echo "usage: $0 PREFIX run PROGRAM [ARGS...] | PREFIX start | PREFIX stop" >&2; exit 2; }
prefix=$1
command=$2
shift 2
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac

export WINEPREFIX="$prefix"
# No debug channels (Wine's fixme lines would mix with the tests' output); no
# offer to download Mono or Gecko, which nothing here uses.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

for program in wine wineserver flock setarch; do
  command -v "$program" >/dev/null ||
    { echo "$0: $program is missing. On Debian: sudo apt-get install wine wine64 util-linux" >&2; exit 1; }
done

# Debian's wine64 has no preloader: its loader sits at a fixed 0x7d000000 and
# the kernel puts the heap at a random place up to about 1 GiB above it, now and then
# over the page Wine needs at 0x7ffe0000 for the shared user data; that program
# then dies at once ("failed to map the shared user data", one start in a few
# thousand). Without address randomisation the heap follows the loader directly.
wine_command=(setarch "$(uname -m)" -R wine)

# Several tests start at once under ctest -j: one makes the prefix, the others
# wait for it. system.reg is written when the wineserver that wineboot started
# has ended, so it marks a whole prefix.
make_prefix() {
  [ -f "$prefix/system.reg" ] && return 0
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    [ -f "$prefix/system.reg" ] && exit 0
    log="$prefix.log"
    if ! { "${wine_command[@]}" wineboot --init && wineserver -w; } >"$log" 2>&1; then
      echo "$0: making the Wine prefix $prefix failed:" >&2
      cat "$log" >&2
      exit 1
    fi
  ) 9>"$prefix.lock"
}

# A drive that Windows calls remote, as a share mapped with `net use N: ...` is:
# N: on a folder of the prefix, of the type "network" in Wine's own list of
# drives. Nothing serves it; the tests of the drive's kind need only its type.
# Wine reads the list when its services start, so `start` adds it before them.
network_drive() {
  [ -L "$prefix/dosdevices/n:" ] && return 0
  (
    flock 9
    [ -L "$prefix/dosdevices/n:" ] && exit 0
    mkdir -p "$prefix/network-drive"
    log="$prefix.log"
    if ! { "${wine_command[@]}" reg add 'HKLM\Software\Wine\Drives' /v n: /d network /f &&
           wineserver -w; } >"$log" 2>&1; then
      echo "$0: making the network drive N: in $prefix failed:" >&2
      cat "$log" >&2
      exit 1
    fi
    ln -s ../network-drive "$prefix/dosdevices/n:"
  ) 9>"$prefix.lock"
}

stop_server() {
  [ -d "$prefix" ] || return 0
  # Nothing running is no fault: -k then says so by its exit status.
  wineserver -k 2>/dev/null || true
  wineserver -w
}

case "$command" in
  run)
    [ "$#" -ge 1 ] || { echo "$0: run needs a program" >&2; exit 2; }
    make_prefix
    network_drive
    # The tests find the drive by this name; Wine hands the environment on.
    export VELMORAD_NETWORK_DRIVE=N:
    exec "${wine_command[@]}" "$@"
    ;;
  start)
    # Programs that start together where no wineserver runs race to start one,
    # and the losers wait seconds for it; a server started first and kept
    # until `stop` serves them all at once. One left by an earlier program may
    # be about to end: it is replaced.
    make_prefix
    stop_server
    network_drive
    # The first program of a session also starts Wine's own services, which
    # stay as long as the server and keep the output they were given open: a
    # program of our own starts them here, on a log, and not on the output of
    # a test, which ctest would wait to see closed until the server ends.
    log="$prefix.server.log"
    if ! { wineserver -p && "${wine_command[@]}" cmd /c exit; } </dev/null >"$log" 2>&1; then
      echo "$0: Wine did not start in $prefix:" >&2
      cat "$log" >&2
      exit 1
    fi
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "$0: unknown command $command" >&2
    exit 2
    ;;
esac
