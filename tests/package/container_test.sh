#!/usr/bin/env bash
# The Debian package under a real systemd: a minimal Debian root (made once with
# mmdebstrap and kept under the build directory) is booted with systemd-nspawn,
# its changes on a throw-away overlay. There the package is installed, its
# user, units and man pages are checked, the units' exposure is measured with
# systemd-analyze security, a headless lane runs under its unit with a
# pseudo-terminal as the POS (READY, the status, the journal's transaction
# lines, a restart after a crash), and the package is removed and purged.
#
# Usage: tests/package/container_test.sh [BUILD_DIR]   (make test-package)
# Needs root, mmdebstrap, systemd-nspawn (systemd-container) and Debian's
# package mirror. Missing any of these it skips, or fails when CI is set.
# Without --headless in the installed bridge the lane checks are skipped;
# VELMORAD_REQUIRE_HEADLESS=1 makes that a failure.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
suite=bookworm
root_packages=systemd,dbus,adduser,libncursesw6,libsystemd0,libtinfo6
started=$(date +%s)

passed=0
failed=0
skipped=0
ok() {
  passed=$((passed + 1))
  echo "ok - $*"
}
not_ok() {
  failed=$((failed + 1))
  echo "not ok - $*"
}
skip() {
  skipped=$((skipped + 1))
  echo "skip - $*"
}
check() {  # check DESCRIPTION COMMAND...: one check, passed when COMMAND succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}
logged() {  # logged LOG COMMAND...: COMMAND's output into LOG, shown when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { sed 's/^/# /' "$log"; return 1; }
}
summary() {
  echo "container test: $(($(date +%s) - started))s"
  echo "$passed passed, $failed failed, $skipped skipped"
}
# A missing part: skipped on a developer's machine, a failure in CI.
missing() {
  if [ "${CI:-}" = true ]; then
    not_ok "$1"
    summary
    exit 1
  fi
  skip "$1"
  summary
  exit 0
}

[ "$(id -u)" -eq 0 ] || missing "the container test runs as root"
for tool in mmdebstrap systemd-nspawn nsenter flock; do
  command -v "$tool" >/dev/null ||
    missing "$tool is missing (sudo apt-get install mmdebstrap systemd-container util-linux)"
done
shopt -s nullglob
debs=("$build_dir"/packages/velmorad_*.deb)
[ "${#debs[@]}" -eq 1 ] || missing "expected one package in $build_dir/packages/; run make package"
deb=${debs[0]}

# The Debian mirror this machine's own apt uses (its main archive, not the
# security one), so that the root comes from where the machine's packages come
# from.
host_mirror() {
  local uri
  uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep '/debian/\?$' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\)[[:space:]]\+[a-z]*[[:space:]].*/\2/p' \
      /etc/apt/sources.list 2>/dev/null | grep '/debian/\?$' | head -n 1 || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# ---------------------------------------------------------------------------
# The root: made once per suite and package list, then reused read-only.

mirror=$(host_mirror)
cache=$build_dir/container
root=$cache/$suite-root
stamp="$suite $root_packages $mirror"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$root.stamp" ] || [ "$(cat "$root.stamp")" != "$stamp" ]; then
  echo "# making the $suite root from $mirror (once; kept in $root)"
  rm -rf "$root" "$root.new" "$root.stamp"
  made=$(date +%s)
  if ! mmdebstrap --quiet --variant=minbase --include="$root_packages" "$suite" "$root.new" "$mirror" \
    >"$cache/mmdebstrap.log" 2>&1; then
    tail -n 20 "$cache/mmdebstrap.log"
    missing "mmdebstrap could not make the root from $mirror (log: $cache/mmdebstrap.log)"
  fi
  mv "$root.new" "$root"
  echo "$stamp" >"$root.stamp"
  echo "# root made in $(($(date +%s) - made))s"
fi

# ---------------------------------------------------------------------------
# Booting it: systemd as PID 1, every change on a tmpfs overlay, no network.

nspawn_pid=
pid1=
shutdown_container() {
  [ -n "$nspawn_pid" ] || return 0
  if [ -n "$pid1" ]; then in_container systemctl poweroff --no-block >/dev/null 2>&1 || true; fi
  for _ in $(seq 1 100); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  sleep 1
  kill -KILL "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
}
trap shutdown_container EXIT

# A command inside the container, as root, in all its namespaces.
in_container() {
  nsenter -t "$pid1" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_COLORS=0 \
    SYSTEMD_PAGER=cat "$@"
}

boot_log=$cache/boot.log
systemd-nspawn --quiet --register=no --keep-unit --boot --directory="$root" --volatile=overlay \
  --private-network --machine="velmorad-test-$$" --bind-ro="$(dirname "$deb")":/mnt/packages \
  --console=read-only </dev/null >"$boot_log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 1 100); do
  pid1=$(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null | head -n 1 | tr -d ' ' || true)
  [ -n "$pid1" ] && break
  sleep 0.1
done
[ -n "$pid1" ] || { cat "$boot_log"; missing "systemd-nspawn did not start the container (log: $boot_log)"; }
state=
for _ in $(seq 1 300); do
  state=$(in_container systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
case "$state" in
  running | degraded) ok "the container booted to '$state' in $(($(date +%s) - started))s" ;;
  *)
    tail -n 20 "$boot_log"
    missing "the container did not boot (state '$state', log: $boot_log)"
    ;;
esac

# ---------------------------------------------------------------------------
# Installing.

package_file=/mnt/packages/$(basename "$deb")
check "dpkg -i installs the package" logged "$cache/dpkg-install.log" in_container dpkg -i "$package_file"

user_checks() {
  local passwd groups
  passwd=$(in_container getent passwd velmorad) || return 1
  groups=$(in_container id -nG velmorad) || return 1
  echo "# $passwd; groups: $groups"
  IFS=: read -r _ _ uid _ _ home shell <<<"$passwd"
  [ "$uid" -lt 1000 ] && [ "$home" = /var/lib/velmorad ] && [ "$shell" = /usr/sbin/nologin ] &&
    [[ " $groups " == *" velmorad "* ]] && [[ " $groups " == *" dialout "* ]]
}
check "a system user velmorad, home /var/lib/velmorad, in the groups velmorad and dialout" user_checks
check "/var/lib/velmorad belongs to velmorad:velmorad, mode 750" \
  test "$(in_container stat -c '%U:%G %a' /var/lib/velmorad)" = "velmorad:velmorad 750"

units_disabled() {
  local unit state
  for unit in velmorad@.service velmorad-headless@.service; do
    in_container test -f "/lib/systemd/system/$unit" || return 1
    state=$(in_container systemctl is-enabled "$unit" 2>/dev/null || true)
    echo "# $unit: $state"
    [ "$state" = disabled ] || return 1
  done
  # Nothing under /etc links to them.
  [ -z "$(in_container find /etc/systemd -name 'velmorad*')" ]
}
check "both units are installed and not enabled" units_disabled
units_parse_cleanly() {
  local complaints
  in_container systemctl show -p LoadState velmorad@8.service velmorad-headless@lane1.service >/dev/null
  complaints=$(in_container journalctl -b -o cat | grep -i 'velmorad.*service:[0-9]*:' || true)
  [ -z "$complaints" ] || { echo "$complaints"; return 1; }
}
check "systemd reads both units without a complaint" units_parse_cleanly

docs_installed() {
  local page
  for page in velmorad velmorad-pos velmorad-authorizer; do
    in_container sh -c "zcat /usr/share/man/man1/$page.1.gz | head -n 1 | grep -q '^\.TH '" || return 1
  done
  in_container grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    /usr/share/doc/velmorad/copyright &&
    in_container sh -c 'zcat /usr/share/doc/velmorad/changelog.Debian.gz | head -n 1 | grep -q "^velmorad ("'
}
check "the three man pages, the copyright file and the changelog are installed" docs_installed

exposure_of() {  # the overall exposure systemd-analyze security gives the unit
  in_container systemd-analyze security --no-pager "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
for rated in velmorad@8.service velmorad-headless@lane1.service; do
  exposure=$(exposure_of "$rated")
  check "systemd-analyze security rates $rated ${exposure:-(no rating)} (at most 1.0)" \
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 1.0) }'
done

# ---------------------------------------------------------------------------
# A headless lane under its unit: the stand-in POS on a pseudo-terminal as the
# serial device, the stand-in authorizer under an account of its own that
# shares the group velmorad.

lane=/var/lib/velmorad/lane1
unit=velmorad-headless@lane1.service
card=4111111111111111  # every sale's card: the journal may show 1111 and nothing more

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local tries=$(($1 * 5))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
unit_property() { in_container systemctl show -P "$2" "$1"; }
lane_journal() { in_container journalctl -b -o cat -u "$unit"; }
# A transaction is journaled as two lines: accepted, with the card's last four
# digits, and how it ended.
approved_line_count() { lane_journal | grep -c 'Transaction approved: code' || true; }
accepted_with_last_four() { lane_journal | grep 'Transaction accepted' | grep -q "card ending ${card: -4}"; }
more_approved_than() { [ "$(approved_line_count)" -gt "$1" ]; }
lane_ready() {
  [ "$(unit_property "$unit" ActiveState)" = active ] && [ -n "$(unit_property "$unit" StatusText)" ]
}
restarted_since() {  # restarted_since PID: another main process is up and ready
  local pid
  pid=$(unit_property "$unit" MainPID)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] && lane_ready
}

headless_lane() {
  in_container sh -e -c "
    install -d -o velmorad -g velmorad -m 2770 $lane $lane/icv
    printf 'SerialPort=COM1\nTimeoutSeconds=30\nTransactionDirectory=$lane/icv/\nSerialDevice=$lane/pos\nEND\n' \
      >$lane/VELMORAD.SET
    chown velmorad:velmorad $lane/VELMORAD.SET
    adduser --quiet --system --ingroup velmorad --no-create-home --home /nonexistent authorizer
    systemd-run --quiet --unit=test-authorizer --description='stand-in authorizer' -p User=authorizer -p UMask=0007 \
      /usr/bin/velmorad-authorizer --dir $lane/icv --delay 0.2
    systemd-run --quiet --unit=test-pos --description='stand-in POS' -p User=velmorad \
      /usr/bin/velmorad-pos --pty $lane/pos --count 0 --interval 1 --reply-timeout 30 --card $card --amount 12.50
  "
  wait_for 10 in_container test -L "$lane/pos" || { not_ok "the stand-in POS made its pseudo-terminal"; return; }
  in_container systemctl start --no-block "$unit"

  if wait_for 30 lane_ready; then
    ok "the lane is ready under its unit: $(unit_property "$unit" StatusText)"
  else
    not_ok "the lane did not report READY and a status (state $(unit_property "$unit" ActiveState))"
    lane_journal | tail -n 20
    return
  fi
  if wait_for 30 more_approved_than 0 && accepted_with_last_four; then
    ok "the journal has the transaction: $(lane_journal | grep 'Transaction accepted' | head -n 1) / $(lane_journal | grep 'Transaction approved' | head -n 1)"
  else
    not_ok "no journal lines of an accepted transaction with the card's last four digits and its approval"
    lane_journal | tail -n 20
  fi
  if in_container journalctl -b -o cat | grep -q "$card"; then
    not_ok "the full card number is in the journal"
  else
    ok "the full card number is nowhere in the journal"
  fi

  local pid before
  pid=$(unit_property "$unit" MainPID)
  before=$(approved_line_count)
  in_container systemctl kill --kill-whom=main --signal=SIGSEGV "$unit"
  if wait_for 40 restarted_since "$pid"; then
    ok "after SIGSEGV the unit brought the lane back (main PID $pid -> $(unit_property "$unit" MainPID)," \
      "restarts: $(unit_property "$unit" NRestarts))"
  else
    not_ok "the lane did not come back after SIGSEGV (state $(unit_property "$unit" ActiveState))"
  fi
  check "the lane serves transactions again after the restart" wait_for 30 more_approved_than "$before"

  # With the authorizer gone, the next request stays: it holds the full card
  # number, so nobody outside the group may read it.
  in_container systemctl stop test-authorizer.service
  local request_mode
  if wait_for 20 in_container test -f "$lane/icv/ICVER001.REQ"; then
    request_mode=$(in_container stat -c '%a %U:%G' "$lane/icv/ICVER001.REQ")
    check "the request file is kept from others (mode and owner $request_mode)" \
      test "$(in_container stat -c '%A' "$lane/icv/ICVER001.REQ" | cut -c 8-10)" = ---
  else
    not_ok "no request file appeared with the authorizer stopped"
  fi

  in_container systemctl stop "$unit" test-pos.service
  check "systemctl stop ends the lane with status 0 (result $(unit_property "$unit" Result))" \
    test "$(unit_property "$unit" Result)" = success
}

# Where the container's systemd cannot apply device policies (a host with the
# cgroup v1 device controller), the lane runs with its DeviceAllow= list unused:
# say so, as the lane then proves less.
if in_container systemd-run --quiet --wait --pipe -p DevicePolicy=strict sh -c ': >/dev/null' 2>/dev/null; then
  echo "# device policies are not enforced in this container: the units' DeviceAllow= lists go untried"
fi

# A bridge without options would take --help for a start: in an empty
# directory it finds no settings and ends at once.
if in_container sh -c 'cd /tmp && timeout 10 /usr/bin/velmorad --help' 2>/dev/null | grep -q -- '--headless'; then
  headless_lane
elif [ "${VELMORAD_REQUIRE_HEADLESS:-}" = 1 ]; then
  not_ok "the installed velmorad does not offer --headless (velmorad --help does not name it)"
else
  skip "the headless lane: the installed velmorad does not offer --headless (velmorad --help does not name it)"
fi

# ---------------------------------------------------------------------------
# Removing and purging; a share mounted below /var/lib/velmorad survives.

check "dpkg -r removes the package" logged "$cache/dpkg-remove.log" in_container dpkg -r velmorad
removed_keeps_state() {
  in_container test ! -e /usr/bin/velmorad && in_container test ! -e /lib/systemd/system/velmorad@.service &&
    in_container test ! -e /lib/systemd/system/velmorad-headless@.service &&
    in_container test -d /var/lib/velmorad && in_container getent passwd velmorad >/dev/null
}
check "after dpkg -r: programs and units gone, user and /var/lib/velmorad kept" removed_keeps_state

check "dpkg -i again, the user already there" logged "$cache/dpkg-again.log" in_container dpkg -i "$package_file"
in_container sh -e -c '
  mkdir -p /var/lib/velmorad/lane2/share
  mount -t tmpfs share /var/lib/velmorad/lane2/share
  echo kept >/var/lib/velmorad/lane2/share/file
'
check "dpkg -P purges the package" logged "$cache/dpkg-purge.log" in_container dpkg -P velmorad
purged_cleanly() {
  local status
  # shellcheck disable=SC2016 # a dpkg-query format, not a shell expansion
  status=$(in_container dpkg-query -W -f '${db:Status-Status}' velmorad 2>/dev/null || true)
  case "$status" in "" | not-installed) ;; *) return 1 ;; esac
  [ -z "$(in_container systemctl list-unit-files --no-legend 'velmorad*')" ] || return 1
  in_container test ! -e /var/lib/velmorad/lane1 && in_container test ! -e /usr/share/doc/velmorad
}
check "after dpkg -P: package, units, lanes and docs gone" purged_cleanly
check "the share mounted below /var/lib/velmorad is left alone" \
  test "$(in_container cat /var/lib/velmorad/lane2/share/file 2>/dev/null)" = kept
in_container umount /var/lib/velmorad/lane2/share || true

shutdown_container
summary
[ "$failed" -eq 0 ]
