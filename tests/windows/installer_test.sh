#!/usr/bin/env bash
# The Windows installer under Wine, as a technician's script would run it: a
# silent install into a folder of one's choosing, the programs, manual pages,
# example settings, Start menu entries and uninstall entry in place, each
# program starting from there; then the silent uninstall, which leaves nothing
# of the programs and keeps the program data folder a lane's settings live in.
#   tests/windows/installer_test.sh SOURCE_DIR PREFIX INSTALLER
# Exit 77 (skipped) without wine, unless CI is set.
set -uo pipefail
source_dir=$1
prefix=$2
installer=$3

skip() {
  if [ -n "${CI:-}" ]; then echo "FAIL: $1 (CI runs every test)"; exit 1; fi
  echo "SKIP: $1"; exit 77
}
command -v wine >/dev/null || skip "wine is missing"

failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}

wine_sh="$source_dir/scripts/wine.sh"
# A prefix of this test's own, made anew: an installer leaves its traces in it.
rm -rf "$prefix"
"$wine_sh" "$prefix" start || exit 1
trap '"$wine_sh" "$prefix" stop' EXIT

drive_c="$prefix/drive_c"
target="$drive_c/velmorad"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/velmorad"
data="$drive_c/ProgramData/velmorad"

"$wine_sh" "$prefix" run "$installer" /S '/D=C:\velmorad'
status=$?
check "the silent install exits 0" test "$status" -eq 0
for file in velmorad.exe velmorad-pos.exe velmorad-authorizer.exe VELMORAD.SET.example uninstall.exe \
            doc/velmorad.txt doc/velmorad-pos.txt doc/velmorad-authorizer.txt; do
  check "C:\\velmorad\\$file is installed" test -s "$target/$file"
done
check "the manual page is text with Windows line ends" grep -q $'^NAME\r$' "$target/doc/velmorad.txt"
check "the example settings have Windows line ends" grep -q $'^END\r$' "$target/VELMORAD.SET.example"
for entry in velmorad "velmorad manual" "Uninstall velmorad"; do
  check "the Start menu has \"$entry\"" test -s "$menu/$entry.lnk"
done
check "the program data folder for the lane's settings is made" test -d "$data"
uninstall_entry=$("$wine_sh" "$prefix" run reg query \
  'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\velmorad' /v QuietUninstallString 2>/dev/null | tr -d '\r')
check "the uninstall entry names the silent uninstall" grep -q 'uninstall.exe" /S' <<<"$uninstall_entry"
# Each program starts from where it was installed: --version is a line of its own.
for program in velmorad velmorad-pos velmorad-authorizer; do
  version=$("$wine_sh" "$prefix" run "$target/$program.exe" --version 2>&1 | tr -d '\r')
  check "$program.exe --version from C:\\velmorad names itself" grep -q "^$program " <<<"$version"
done

# The technician's settings, which the uninstall must leave.
printf 'SerialPort=COM1\r\nEND\r\n' >"$data/VELMORAD.SET"
"$wine_sh" "$prefix" run "$target/uninstall.exe" /S
status=$?
check "the silent uninstall exits 0" test "$status" -eq 0
# The uninstaller hands over to a copy of itself in the temporary folder, which
# goes on after the first has ended: its work is waited for, a minute at most.
for _ in $(seq 600); do
  [ -e "$target" ] || [ -e "$menu" ] || break
  sleep 0.1
done
check "C:\\velmorad is gone" test ! -e "$target"
check "the Start menu entries are gone" test ! -e "$menu"
check "the lane's VELMORAD.SET is kept" test -s "$data/VELMORAD.SET"
uninstall_entry=$("$wine_sh" "$prefix" run reg query \
  'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\velmorad' 2>&1 | tr -d '\r')
check "the uninstall entry is gone" bash -c '! grep -q QuietUninstallString <<<"$1"' _ "$uninstall_entry"

if [ "$failures" -ne 0 ]; then echo "$failures failed"; exit 1; fi
echo "all passed"
