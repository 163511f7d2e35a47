#!/usr/bin/env bash
# Makes the Windows installer from the cross-build: the manual pages as text with
# Windows line ends, the example settings, and makensis over
# contrib/windows/velmorad.nsi.
#   scripts/build-windows-installer.sh BUILD_DIR VERSION
# writes BUILD_DIR/velmorad-VERSION-setup.exe.
set -euo pipefail
[ "$#" -eq 2 ] || { echo "usage: $0 BUILD_DIR VERSION" >&2; exit 2; }
build=$(cd "$1" && pwd)
version=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

for program in makensis groff; do
  command -v "$program" >/dev/null ||
    { echo "$0: $program is missing. On Debian: sudo apt-get install nsis groff-base" >&2; exit 1; }
done
for program in velmorad velmorad-pos velmorad-authorizer; do
  [ -f "$build/$program.exe" ] || { echo "$0: $build/$program.exe is missing: run make windows first" >&2; exit 1; }
done

docs="$build/installer-docs"
rm -rf "$docs"
mkdir -p "$docs"
# Plain ASCII at 80 columns with no overstriking, so that Notepad shows it as it is.
for page in velmorad velmorad-pos velmorad-authorizer; do
  groff -t -man -Tascii -P-cbou -rLL=78n "$source_dir/docs/$page.1" 2>/dev/null |
    sed 's/$/\r/' >"$docs/$page.txt"
done
sed 's/$/\r/' "$source_dir/contrib/windows/VELMORAD.SET.example" >"$docs/VELMORAD.SET.example"

out="$build/velmorad-$version-setup.exe"
# makensis takes its own paths with either slash; the files' paths inside the
# script are joined with a backslash.
makensis -V2 -DPROGRAMS="$build" -DDOCS="$docs" -DVERSION="$version" -DOUT_FILE="$out" \
  "$source_dir/contrib/windows/velmorad.nsi"
echo "$out"
