#!/usr/bin/env bash
# The COM port end to end under Wine: the Windows test program opens COM1, which
# a Wine prefix of this test's own maps to a Linux pseudo-terminal that
# com_port_test.py speaks on as the POS.
#   tests/windows/com_port_test.sh SOURCE_DIR BUILD_DIR PEER_EXE [POS_SCRIPT]
# POS_SCRIPT is the Python program at the POS's end, com_port_test.py unless
# named (velmorad_exe_test.py runs velmorad.exe itself so); each has a prefix of
# its own.
# Wine opens the device in its wineserver and could reach any pseudo-terminal of
# the machine: the test runs in a mount namespace with a devpts instance of its
# own, in which the only terminals are its own. That needs root (unshare -m).
# Without Wine, Python 3 or root it is skipped (exit 77), except in CI.
set -euo pipefail
[ "$#" -eq 3 ] || [ "$#" -eq 4 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR PEER_EXE [POS_SCRIPT]" >&2; exit 2; }
source_dir=$1
build_dir=$2
peer=$3
pos_script=${4:-com_port_test.py}

skip() {
  if [ "${CI:-}" = true ]; then
    echo "$0: $1; CI must run this test" >&2
    exit 1
  fi
  echo "$0: skipped: $1"
  exit 77
}

if [ -z "${VELMORAD_COM_TEST_NAMESPACE:-}" ]; then
  command -v wine >/dev/null || skip "wine is missing (on Debian: sudo apt-get install wine wine64)"
  command -v python3 >/dev/null || skip "python3 is missing (on Debian: sudo apt-get install python3)"
  [ "$(id -u)" -eq 0 ] || skip "a devpts instance of the test's own needs root"
  unshare -m --propagation private true 2>/dev/null || skip "unshare -m is not allowed here"
  exec unshare -m --propagation private env VELMORAD_COM_TEST_NAMESPACE=1 "$0" "$@"
fi

# From here on, /dev/pts and /dev/ptmx are this namespace's alone.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
mount --bind /dev/pts/ptmx /dev/ptmx

prefix=$build_dir/wine-prefix-com
[ "$pos_script" = com_port_test.py ] || prefix=$build_dir/wine-prefix-${pos_script%.py}
wine_sh=$source_dir/scripts/wine.sh
# The wineserver holds the device open; it must not outlive the namespace's terminals.
trap '"$wine_sh" "$prefix" stop' EXIT
python3 "$source_dir/tests/windows/$pos_script" "$wine_sh" "$prefix" "$prefix.com1" "$peer"
