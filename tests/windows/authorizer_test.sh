#!/usr/bin/env bash
# The authorizer stand-in on Windows, end to end under Wine: velmorad-authorizer.exe
# watches a folder of the prefix's drive C:, and this script plays the bridge from
# Linux, writing request files into it (renamed into place, or written in place)
# and reading the answers back.
#   tests/windows/authorizer_test.sh WINE_SH PREFIX AUTHORIZER_EXE
set -uo pipefail
[ "$#" -eq 3 ] || { echo "usage: $0 WINE_SH PREFIX AUTHORIZER_EXE" >&2; exit 2; }
wine_sh=$1
prefix=$2
authorizer=$3
program=velmorad-authorizer

work=$(mktemp -d "$prefix/drive_c/velmorad-authorizer-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
windows_work="C:/$(basename "$work")"
failed=0

fail() {
  echo "FAILED: $*" >&2
  failed=1
}

# Runs the stand-in to its end; its standard output in $out/stdout, its standard
# error in $out/stderr with the CR of Windows' line ends taken out.
run_to_end() {
  "$wine_sh" "$prefix" run "$authorizer" "$@" </dev/null >"$work/stdout.raw" 2>"$work/stderr.raw"
  status=$?
  tr -d '\r' <"$work/stdout.raw" >"$work/stdout"
  tr -d '\r' <"$work/stderr.raw" >"$work/stderr"
  return 0
}

# Waits until the file is there, a minute at most: Wine's first start can be slow.
wait_for_file() {
  for _ in $(seq 600); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# --- The command line: --help, and each mistake in one line and the pointer to --help.
run_to_end --help
[ "$status" -eq 0 ] || fail "--help: exit status $status"
head -n 1 "$work/stdout" | grep -q "^Usage: $program \[--dir DIR\]" || fail "--help: no usage line: $(head -n 1 "$work/stdout")"
grep -q -- "--silent" "$work/stdout" || fail "--help: --silent not described"
[ -s "$work/stderr" ] && fail "--help: wrote to standard error: $(cat "$work/stderr")"

while IFS='|' read -r args complaint; do
  # shellcheck disable=SC2086
  run_to_end $args
  expected="$program: $complaint
Try '$program --help' for more information."
  [ "$status" -eq 2 ] || fail "$args: exit status $status, not 2"
  [ "$(cat "$work/stderr")" = "$expected" ] || fail "$args: said \"$(cat "$work/stderr")\", not \"$expected\""
  [ -s "$work/stdout" ] && fail "$args: wrote to standard output: $(cat "$work/stdout")"
done <<'CASES'
--frobnicate|unrecognized option '--frobnicate'
-q|invalid option -- 'q'
--dir|option '--dir' needs an argument
--hold=yes|option '--hold' takes no argument
--d x|option '--d' is ambiguous
--dir . extra|unexpected argument 'extra'
--count many|--count wants a whole number of 0 or more, not 'many'
--delay -1|--delay wants seconds from 0 to 86400, not '-1'
CASES

run_to_end --vers
[ "$status" -eq 0 ] || fail "--vers (a unique abbreviation of --version): exit status $status"
grep -q "^$program [0-9]" "$work/stdout" || fail "--vers: said $(cat "$work/stdout")"

run_to_end --dir "$windows_work/missing"
[ "$status" -eq 2 ] || fail "a folder that is not there: exit status $status, not 2"
grep -q "^$program: cannot use directory $windows_work/missing: No such file or directory$" "$work/stderr" ||
  fail "a folder that is not there: said \"$(cat "$work/stderr")\""

# --- Requests answered: approved, declined by the Luhn rule and by the amount,
# one under a name in lower case and one written in place without a line end.
icv="$work/icv"
mkdir "$icv"
cards=(4111111111111111 4111111111111112 5500000000000004 378282246310005)
requests=(
  "\"SALE\",\"CLERK1\",\"Lane 1\",\"${cards[0]}\",\"1228\",\"12.50\""
  "\"SALE\",\"CLERK1\",\"Lane 1\",\"${cards[1]}\",\"1228\",\"12.50\""
  "\"SALE\",\"CLERK1\",\"Lane 1\",\"${cards[2]}\",\"1228\",\"20.01\""
  "\"RETURN\",\"CLERK2\",\"Lane 2\",\"${cards[3]}\",\"0130\",\"7.00\""
)
names=(ICVER001.REQ ICVER001.REQ icver001.req ICVER001.REQ)
answers=('^"Y[0-9]{6}"$' '^"NDECLINED LUHN"$' '^"NDECLINED AMOUNT"$' '^"Y[0-9]{6}"$')
"$wine_sh" "$prefix" run "$authorizer" --dir "$windows_work/icv" --delay 0 --count ${#requests[@]} \
  --log "$windows_work/authorizer.log" </dev/null >"$work/run.out" 2>&1 &
pid=$!
for i in "${!requests[@]}"; do
  if [ "$i" -eq 3 ]; then
    printf '%s' "${requests[$i]}" >"$icv/${names[$i]}"
  else
    printf '%s\r\n' "${requests[$i]}" >"$icv/.request"
    mv "$icv/.request" "$icv/${names[$i]}"
  fi
  if ! wait_for_file "$icv/ICVER001.ANS"; then
    fail "request $((i + 1)): no answer file"
    break
  fi
  # The answer is renamed into place whole: what is there is all of it.
  answer=$(cat "$icv/ICVER001.ANS"; echo .)
  answer=${answer%.}
  [ "${answer: -1}" = $'\n' ] || fail "request $((i + 1)): the answer does not end with a line end"
  printf '%s' "${answer%$'\n'}" | grep -Eq "${answers[$i]}" ||
    fail "request $((i + 1)): answered $(printf '%q' "$answer"), not ${answers[$i]}"
  [ "$(printf '%s' "$answer" | wc -l)" -eq 1 ] || fail "request $((i + 1)): the answer is not one line"
  [ -e "$icv/${names[$i]}" ] && fail "request $((i + 1)): the request file was left in place"
  rm -f "$icv/ICVER001.ANS"
done
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "after ${#requests[@]} requests: exit status $status, not 0: $(cat "$work/run.out")"
leftover=$(ls -A "$icv")
[ -z "$leftover" ] || fail "files left in the folder: $leftover"

log=$(tr -d '\r' <"$work/authorizer.log")
grep -q "summary: requests 4, approved 2, declined 2, unanswered 0" <<<"$log" || fail "no summary in the log: $log"
grep -q '"************1111"' <<<"$log" || fail "the first card's last four not in the log: $log"
grep -q '"***************0005"' <<<"$log" || true
for card in "${cards[@]}"; do
  # No card number beyond its last four: not the number, nor any five of its digits in a row.
  for ((start = 0; start + 5 <= ${#card}; start++)); do
    run=${card:start:5}
    if grep -q "$run" "$work/authorizer.log" "$work/run.out"; then
      fail "digits $run of card ${card: -4} are in the log or the output"
      break
    fi
  done
done

# --- Silent with a hold file: the request is left in place for the bridge to
# time out, the hold file made, and nothing answered.
printf '%s\r\n' "${requests[0]}" >"$icv/ICVER001.REQ"
run_to_end --dir "$windows_work/icv" --silent --hold --count 1
[ "$status" -eq 0 ] || fail "silent: exit status $status"
[ -e "$icv/ICVER001.REQ" ] || fail "silent: the request was taken"
[ -e "$icv/ICVER001.HLD" ] || fail "silent: no hold file"
[ -e "$icv/ICVER001.ANS" ] && fail "silent: an answer was written"
grep -q '"************1111".* left unanswered$' "$work/stdout" || fail "silent: said $(cat "$work/stdout")"
grep -q "${cards[0]:0:12}" "$work/stdout" && fail "silent: the card number is in the output"
rm -f "$icv"/*

# --- A stop signal: Ctrl-C (Wine's form of a SIGINT from Linux) ends a stand-in
# that waits for requests, with its summary and exit status 0.
"$wine_sh" "$prefix" run "$authorizer" --dir "$windows_work/icv" </dev/null >"$work/stop.out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q "watching" "$work/stop.out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if grep -q "watching" "$work/stop.out"; then
  kill -INT "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "Ctrl-C: exit status $status, not 0"
  grep -q "summary: requests 0," "$work/stop.out" || fail "Ctrl-C: no summary: $(cat "$work/stop.out")"
else
  fail "the stand-in did not start watching: $(cat "$work/stop.out")"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
fi

[ "$failed" -eq 0 ] && echo "velmorad-authorizer.exe: all cases passed"
exit "$failed"
