#!/usr/bin/env bash
# The Debian package as Debian builds it: dpkg-buildpackage on a copy of the
# tracked files (edits included) in BUILD_DIR/deb/velmorad-VERSION, next to an
# upstream tarball made from the same copy without debian/. It leaves the
# source package (.dsc and its two tarballs), the binary package and the
# .changes file in BUILD_DIR/deb/, and the binary package also in
# BUILD_DIR/packages/, where make lint-package and make test-package look.
#
# Usage: scripts/build-package.sh [BUILD_DIR [JOBS]]     (make package)
set -euo pipefail

build_dir=${1:-build}
jobs=${2:-2}
cd "$(dirname "$0")/.."

for tool in dpkg-buildpackage dpkg-parsechangelog dh git xz; do
  command -v "$tool" >/dev/null || {
    echo "build-package: $tool is missing. On Debian: sudo apt-get install dpkg-dev debhelper git xz-utils" >&2
    exit 1
  }
done
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
  echo "build-package: the package is built from the files git tracks; this is no git checkout" >&2
  exit 1
}
dpkg-checkbuilddeps || {
  echo "build-package: install the build dependencies above (sudo apt-get install ...)" >&2
  exit 1
}

version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
out=$build_dir/deb
tree=$out/velmorad-$upstream
rm -rf "$out"
mkdir -p "$tree" "$build_dir/packages"
rm -f "$build_dir"/packages/velmorad_*.deb

# The files git tracks or would track, as they are now; a file deleted but not yet
# committed is left out.
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null --files-from=- --create | tar --extract --directory="$tree"

# The same bytes from the same tree: names sorted, one owner, the last commit's time.
stamp=$(git log -1 --format=%ct)
tar --create --sort=name --mtime="@$stamp" --owner=0 --group=0 --numeric-owner \
  --exclude="velmorad-$upstream/debian" --directory="$out" "velmorad-$upstream" |
  xz -6 >"$out/velmorad_$upstream.orig.tar.xz"

(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc)
cp "$out"/velmorad_"$version"_*.deb "$build_dir/packages/"
ls -1 "$out"/velmorad_"$version"* "$build_dir"/packages/velmorad_*.deb
