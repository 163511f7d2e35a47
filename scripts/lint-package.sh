#!/usr/bin/env bash
# lintian on what make package built, the source package and the binary
# package together (the .changes file): every error and every warning fails;
# the informational and pedantic tags are shown, and so are the overrides the
# package ships (debian/velmorad.lintian-overrides).
#
# Usage: scripts/lint-package.sh [BUILD_DIR]     (make lint-package builds first)
set -euo pipefail

build_dir=${1:-build}
if ! command -v lintian >/dev/null; then
  echo "lint-package: lintian is missing. On Debian: sudo apt-get install lintian" >&2
  exit 1
fi
shopt -s nullglob
changes=("$build_dir"/deb/velmorad_*.changes)
if [ "${#changes[@]}" -ne 1 ]; then
  echo "lint-package: expected one .changes file in $build_dir/deb/, found ${#changes[@]}; run make package" >&2
  exit 1
fi

echo "lintian ${changes[0]}"
status=0
lintian --fail-on error,warning --display-info --pedantic "${changes[0]}" || status=$?
# What the overrides silence, for the record (a second run: lintian counts
# shown overrides as failures).
lintian --show-overrides "${changes[0]}" | grep '^O:' || true
echo "lint-package: lintian exit status $status (0: no errors, no warnings)"
exit "$status"
