#!/usr/bin/env bash
# lintian on the Debian package that make package built: every error and every
# warning fails; the informational and pedantic tags are shown, and so are the
# overrides the package ships (packaging/debian/lintian-overrides).
#
# Usage: scripts/lint-package.sh [BUILD_DIR]     (make lint-package builds first)
set -euo pipefail

build_dir=${1:-build}
if ! command -v lintian >/dev/null; then
  echo "lint-package: lintian is missing. On Debian: sudo apt-get install lintian" >&2
  exit 1
fi
shopt -s nullglob
packages=("$build_dir"/packages/velmorad_*.deb)
if [ "${#packages[@]}" -ne 1 ]; then
  echo "lint-package: expected one package in $build_dir/packages/, found ${#packages[@]}; run make package" >&2
  exit 1
fi

echo "lintian ${packages[0]}"
status=0
lintian --fail-on error,warning --display-info --pedantic "${packages[0]}" || status=$?
# What packaging/debian/lintian-overrides silences, for the record (a second
# run: lintian counts shown overrides as failures).
lintian --show-overrides "${packages[0]}" | grep '^O:' || true
echo "lint-package: lintian exit status $status (0: no errors, no warnings)"
exit "$status"
