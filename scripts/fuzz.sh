#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ and runs each for FUZZ_SECONDS seconds (default 60).
#
# The seeds in fuzz/corpus/<target>/ are only read: what a run finds goes to
# build-fuzz/corpus/<target>/, and an input that breaks a target is kept in
# build-fuzz/artifacts/<target>/. Nothing is written back into the source tree.
#
#   FUZZ_SECONDS=300 scripts/fuzz.sh             every target for five minutes
#   FUZZ_TARGETS="settings keys" scripts/fuzz.sh  only these
set -uo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
FUZZ_TARGETS="${FUZZ_TARGETS:-settings framing protocol answer screen keys step}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing. On Debian: sudo apt-get install clang libclang-rt-14-dev" >&2
  exit 1
fi
if ! command -v cmake >/dev/null 2>&1; then
  echo "fuzz: cmake is missing. On Debian: sudo apt-get install cmake" >&2
  exit 1
fi
case "$FUZZ_SECONDS" in
  ''|*[!0-9]*) echo "fuzz: FUZZ_SECONDS must be a whole number of seconds" >&2; exit 1 ;;
esac

cmake -S . -B "$FUZZ_BUILD_DIR" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORAD_FUZZ=ON -DVELMORAD_TESTS=OFF -DVELMORAD_SANITIZE=OFF || exit 1
cmake --build "$FUZZ_BUILD_DIR" -j "$JOBS" --target velmorad_fuzz || exit 1

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"

failed=()
summary=()
for target in $FUZZ_TARGETS; do
  binary="$FUZZ_BUILD_DIR/velmorad_fuzz_$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: no target named '$target'" >&2
    failed+=("$target")
    continue
  fi
  corpus="$FUZZ_BUILD_DIR/corpus/$target"
  artifacts="$FUZZ_BUILD_DIR/artifacts/$target"
  log="$FUZZ_BUILD_DIR/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")

  echo "=== fuzz $target for ${FUZZ_SECONDS}s"
  started=$(date +%s)
  "$binary" -max_total_time="$FUZZ_SECONDS" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1
  status=$?
  took=$(( $(date +%s) - started ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(grep -o 'DONE *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$')
  [ -n "$runs" ] || runs="?"
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  [ -n "$rate" ] || rate="?"
  if [ "$status" -eq 0 ]; then
    summary+=("$(printf '%-9s %10s runs, %7s exec/s, no finding (%ss)' "$target" "$runs" "$rate" "$took")")
  else
    failed+=("$target")
    summary+=("$(printf '%-9s FINDING after %s runs (%ss): see %s and %s' \
      "$target" "$runs" "$took" "$log" "$artifacts/")")
    echo "--- $target failed; the end of its log:"
    tail -n 60 "$log"
  fi
done

echo "=== fuzz summary"
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings or failures in: ${failed[*]}" >&2
  exit 1
fi
