#!/usr/bin/env bash
# The bridge at work with nothing but this repository: a stand-in authorizer and
# an endless stand-in POS on a pseudo-terminal, and the bridge in the foreground
# of this terminal. Alt-Esc (a chord: ESC ESC in one read) ends it; then
# everything is stopped and removed and one summary line is printed.
#
# Usage: scripts/demo.sh [BUILD_DIR]     (make demo builds first and calls this)
set -u

build_dir=${1:-build}
if ! bin_dir=$(cd "$build_dir" 2>/dev/null && pwd); then
  echo "demo: no build directory $build_dir; run make demo" >&2
  exit 1
fi
for program in velmorad velmorad-pos velmorad-authorizer; do
  if [ ! -x "$bin_dir/$program" ]; then
    echo "demo: $bin_dir/$program is missing; run make demo" >&2
    exit 1
  fi
done
if [ ! -t 0 ] || [ ! -t 1 ]; then
  echo "demo: the bridge needs a terminal; run make demo in a terminal window" >&2
  exit 1
fi
if size=$(stty size 2>/dev/null); then
  rows=${size% *}
  cols=${size#* }
  if [ "$rows" -lt 25 ] || [ "$cols" -lt 80 ]; then
    echo "demo: this terminal is ${cols}x${rows}; the status screen needs 80x25" >&2
    sleep 2
  fi
fi

# Short paths: a settings line holds at most 78 characters.
demo_dir=$(mktemp -d /tmp/velmorad-demo.XXXXXX) || exit 1
mkdir "$demo_dir/icv"
cat >"$demo_dir/VELMORAD.SET" <<EOF
SerialPort=COM1
TimeoutSeconds=30
TransactionDirectory=$demo_dir/icv/
SerialDevice=$demo_dir/pos
END
EOF

pos_pid=
authorizer_pid=
bridge_status=

stop_and_wait() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  local tries=0
  while kill -0 "$pid" 2>/dev/null && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  trap '' INT TERM HUP
  # The POS first: it writes its summary as it stops.
  stop_and_wait "$pos_pid"
  stop_and_wait "$authorizer_pid"
  local summary
  summary=$(grep '^summary:' "$demo_dir/pos.log" 2>/dev/null | tail -n 1)
  if [ -s "$demo_dir/errors.log" ]; then
    sed 's/^/demo: /' "$demo_dir/errors.log" >&2
  fi
  rm -rf "$demo_dir"
  if [ -n "$summary" ]; then
    # summary: sent N, approved A, declined D, timed out T, errors E, unfinished U
    set -- $(printf '%s\n' "$summary" | tr -dc '0-9 \n' | tr -s ' ')
    local line="velmorad demo: transactions sent $1, approved $2, declined $3, timed out $4"
    [ "${5:-0}" != 0 ] && line="$line, failed $5"
    [ "${6:-0}" != 0 ] && line="$line, cut short $6"
    [ "${bridge_status:-0}" != 0 ] && line="$line; bridge exit status $bridge_status"
    echo "$line"
  else
    echo "velmorad demo: no transaction ran; bridge exit status ${bridge_status:-unknown}"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Nothing but the bridge may write to this terminal: the stand-ins log to files.
"$bin_dir/velmorad-authorizer" --dir "$demo_dir/icv" --delay 1 --hold \
  --log "$demo_dir/authorizer.log" </dev/null >/dev/null 2>>"$demo_dir/errors.log" &
authorizer_pid=$!
"$bin_dir/velmorad-pos" --pty "$demo_dir/pos" --count 0 --interval 2 --timeout 60 \
  --log "$demo_dir/pos.log" </dev/null >/dev/null 2>>"$demo_dir/errors.log" &
pos_pid=$!

# The bridge opens the device at once: wait for the POS to put its link there.
tries=0
while [ ! -L "$demo_dir/pos" ] && [ $tries -lt 100 ]; do
  if ! kill -0 "$pos_pid" 2>/dev/null; then break; fi
  sleep 0.05
  tries=$((tries + 1))
done
if [ ! -L "$demo_dir/pos" ]; then
  echo "demo: the POS stand-in did not start" >&2
  exit 1
fi

(cd "$demo_dir" && exec "$bin_dir/velmorad")
bridge_status=$?
exit "$bridge_status"
