#!/usr/bin/env bash
# Fails when a file in src/ includes a header of a layer it must not use:
# base/ uses only base/; link/, exchange/ and console/ use base/ and themselves;
# bridge/ uses them all; main.cpp sits on top.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {
  case "$1" in
    base) echo "base" ;;
    link | exchange | console) echo "base $1" ;;
    bridge) echo "base link exchange console bridge" ;;
    *) echo "" ;;
  esac
}

status=0
for dir in src/*/; do
  layer=$(basename "$dir")
  ok=$(allowed "$layer")
  if [ -z "$ok" ]; then
    echo "check_layers: $dir is no known layer" >&2
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(printf '%s' "$rest" | sed -E 's/.*#include[[:space:]]*"([^"/]+)\/.*/\1/')
    case " $ok " in
      *" $target "*) ;;
      *)
        echo "check_layers: $file:$line: $layer/ must not include $target/" >&2
        status=1
        ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$dir" || true)
done
[ "$status" -eq 0 ] && echo "check_layers: every include follows the layers"
exit "$status"
