#!/usr/bin/env bash
# The Windows console renderer end to end: velmorad_console_show runs under Wine
# in an 80x25 tmux pane and draws the start-up screen; velmorad_console_check,
# a second Windows process, attaches to its console and reads every cell back.
# Keys typed into the pane by tmux (Alt-R, Alt-F10, F10, a letter, Alt-Esc)
# must reach the program as those keys, Alt-F10 must blank the status line, and
# Alt-Esc must leave the console blank with its cursor visible at the top-left.
#   console_win32_test.sh WINE_SH PREFIX SHOW_EXE CHECK_EXE
# Exit 77 (skipped) without tmux, except in CI.
set -euo pipefail
[ "$#" -eq 4 ] || { echo "usage: $0 WINE_SH PREFIX SHOW_EXE CHECK_EXE" >&2; exit 2; }
# The program starts in a folder of its own: every path made absolute.
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
wine_sh=$(absolute "$1")
prefix=$(absolute "$2")
show=$(absolute "$3")
check=$(absolute "$4")

if ! command -v tmux >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "$0: tmux is missing. On Debian: sudo apt-get install tmux" >&2
    exit 1
  fi
  echo "$0: tmux is missing: skipped. On Debian: sudo apt-get install tmux"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorad-console.XXXXXX")
socket="$work/tmux.socket"
tmux_() { tmux -S "$socket" -f /dev/null "$@"; }
cleanup() {
  touch "$work/release"
  tmux_ kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  echo "--- the program's log:" >&2
  cat "$work/show.log" >&2 2>/dev/null || true
  echo "--- the pane:" >&2
  tmux_ capture-pane -p -t console >&2 2>/dev/null || true
  exit 1
}

# Waits for a line of the program's log; the limit only ends a test that hangs.
wait_for_line() {
  local pattern=$1 tries=0
  until grep -qx "$pattern" "$work/show.log" 2>/dev/null; do
    grep -q '^OPEN FAILED\|^GAVE UP' "$work/show.log" 2>/dev/null && fail "the program stopped"
    tries=$((tries + 1))
    [ "$tries" -lt 1200 ] || fail "no line '$pattern' in the program's log"
    sleep 0.05
  done
}

check_console() {
  local what=$1
  if ! "$wine_sh" "$prefix" run "$check" "$pid" "$what" </dev/null; then
    fail "the console is not as it should be ($what)"
  fi
}

# The pane stays after the program ends, so that its exit status can be read.
tmux_ new-session -d -x 80 -y 25 -s console \
  "cd '$work' && exec '$wine_sh' '$prefix' run '$show'" \; set-option -t console remain-on-exit on
wait_for_line 'READY [0-9]*'
pid=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$work/show.log")
check_console started

# Each key once the one before has been acted on: one keystroke per read.
tmux_ send-keys -t console M-r
wait_for_line 'KEY 0x1300'
check_console started
tmux_ send-keys -t console M-F10
wait_for_line 'KEY 0x7100'
check_console blanked
# F10 alone and a letter are keys without a command, not taken for Alt-F10.
tmux_ send-keys -t console F10
wait_for_line 'KEY 0x4400'
tmux_ send-keys -t console x
wait_for_line 'KEY 0x0078'
tmux_ send-keys -t console M-Escape
wait_for_line 'KEY 0x0100'
wait_for_line CLOSED
check_console closed
[ "$(grep -c '^KEY' "$work/show.log")" -eq 5 ] || fail "keys read that were not typed"

touch "$work/release"
tries=0
until [ "$(tmux_ display-message -p -t console '#{pane_dead}')" = 1 ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 1200 ] || fail "the program did not end"
  sleep 0.05
done
status=$(tmux_ display-message -p -t console '#{pane_dead_status}')
[ "$status" = 0 ] || fail "the program ended with status $status"
echo "the console showed the screen, took Alt-R, Alt-F10, F10, a letter and Alt-Esc, and was given back"
