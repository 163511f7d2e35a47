#!/usr/bin/env bash
# The shutdown signals on Windows, end to end under Wine: the receiver
# (tests/bridge/shutdown_signal_receiver_win32.cpp) installs the handlers and
# waits, once on shutdown_signal_handle and once in wait_for_shutdown_ms; a SIGINT
# sent to it from Linux reaches it as the console's Ctrl-C event, which is how
# Wine passes a terminal's Ctrl-C on. It must see SIGINT, the event signalled, and
# end by itself with 0, not by the console's default handler.
#   tests/windows/shutdown_signal_test.sh WINE_SH PREFIX RECEIVER
# (Wine 8 refuses GenerateConsoleCtrlEvent, the way to send a Ctrl-Break, with
# "The handle is invalid" on every console it makes; the handler takes Ctrl-Break
# in the same case as Ctrl-C.)
set -euo pipefail
[ "$#" -eq 3 ] || { echo "usage: $0 WINE_SH PREFIX RECEIVER" >&2; exit 2; }
wine_sh=$1
prefix=$2
receiver=$3

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
expected="signal 2 event 1 waited 1"
failed=0
for mode in handle wait; do
  # scripts/wine.sh runs the program in its own process (exec), so this PID is it.
  "$wine_sh" "$prefix" run "$receiver" "$mode" >"$out/$mode" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q '^ready' "$out/$mode" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^ready' "$out/$mode"; then
    echo "$mode: the receiver did not get ready:" >&2
    cat "$out/$mode" >&2
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || true
    failed=1
    continue
  fi
  kill -INT "$pid"
  status=0
  wait "$pid" || status=$?
  said=$(tr -d '\r' <"$out/$mode" | sed -n 2p)
  if [ "$status" -ne 0 ] || [ "$said" != "$expected" ]; then
    echo "$mode: expected \"$expected\" and exit status 0, got \"$said\" and $status:" >&2
    cat "$out/$mode" >&2
    failed=1
  else
    echo "$mode: $said"
  fi
done
exit "$failed"
