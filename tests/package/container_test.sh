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
root_packages=systemd,dbus,adduser,udev,libncursesw6,libsystemd0,libtinfo6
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
# The package of the upgrade: the source package that make package built,
# unpacked and rebuilt with a new changelog entry.
upgrade_deb=
upgrade_version=
rebuild_for_upgrade() {
  local dsc version work
  dsc=$(ls "$build_dir"/deb/velmorad_*.dsc) || return 1
  version=$(dpkg-deb -f "$deb" Version)
  upgrade_version=$version+rebuilt1
  work=$cache/upgrade
  rm -rf "$work"
  mkdir -p "$work/out"
  dpkg-source -x "$dsc" "$work/velmorad" || return 1
  {
    echo "velmorad ($upgrade_version) unstable; urgency=medium"
    echo
    echo "  * Rebuilt for the container test's upgrade."
    echo
    echo " -- Velmorad maintainers <maintainers@velmorad.example>  $(date -R)"
    echo
    cat "$work/velmorad/debian/changelog"
  } >"$work/changelog" && mv "$work/changelog" "$work/velmorad/debian/changelog"
  (cd "$work/velmorad" && DEB_BUILD_OPTIONS="parallel=${JOBS:-3}" dpkg-buildpackage -us -uc -b) || return 1
  upgrade_deb=$(ls "$work"/velmorad_"$upgrade_version"_*.deb) || return 1
  cp "$upgrade_deb" "$work/out/"
}

echo "# rebuilding the package from its source package for the upgrade (log: $cache/rebuild.log)"
rebuilt=$(date +%s)
if rebuild_for_upgrade >"$cache/rebuild.log" 2>&1; then
  echo "# rebuilt $upgrade_version in $(($(date +%s) - rebuilt))s"
else
  upgrade_deb=
  mkdir -p "$cache/upgrade/out"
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
  --bind-ro="$cache/upgrade/out":/mnt/upgrade \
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

installed_files() {
  local conffiles rule
  # shellcheck disable=SC2016 # a dpkg-query format, not a shell expansion
  conffiles=$(in_container dpkg-query -W -f '${Conffiles}' velmorad) || return 1
  echo "# conffiles:$conffiles"
  [[ "$conffiles" == *" /etc/velmorad/VELMORAD.SET.example "* ]] || return 1
  in_container test -x /usr/lib/velmorad/velmorad-lane || return 1
  rule=/usr/lib/udev/rules.d/60-velmorad.rules
  in_container grep -q 'ID_MM_DEVICE_IGNORE' "$rule" || return 1
  # Inert as shipped: nothing in it but comments.
  [ -z "$(in_container grep -v -e '^#' -e '^[[:space:]]*$' "$rule")" ]
}
check "the example settings are a conffile in /etc/velmorad; the lane script and the inert udev rule are installed" \
  installed_files

# The rule as the README has the technician make it: copied to /etc/udev/rules.d,
# where it takes the shipped one's place, its '#' taken away, the adapter named.
# The container has no USB adapter, so the name the test gives is the kernel's
# name of a device it has (ptmx) in place of the serial number: what is tried
# is the rule's effect, a link /dev/pos-lane1 and ModemManager's ignore flag.
udev_rule_named() {
  local output
  in_container sh -e -c '
    sed -e "s/^#SUBSYSTEM/SUBSYSTEM/" -e "s/ENV{ID_SERIAL_SHORT}==\"A10K3XYZ\"/KERNEL==\"ptmx\"/" \
      /usr/lib/udev/rules.d/60-velmorad.rules >/etc/udev/rules.d/60-velmorad.rules
  '
  output=$(in_container udevadm test --action=add /sys/class/tty/ptmx 2>&1) || { echo "$output" | tail -n 5; return 1; }
  in_container rm -f /etc/udev/rules.d/60-velmorad.rules /dev/pos-lane1
  grep -q '^Reading rules file: /etc/udev/rules.d/60-velmorad.rules' <<<"$output" &&
    ! grep -q '^Reading rules file: /usr/lib/udev/rules.d/60-velmorad.rules' <<<"$output" &&
    grep -qx 'DEVLINKS=/dev/pos-lane1' <<<"$output" && grep -qx 'ID_MM_DEVICE_IGNORE=1' <<<"$output"
}
check "the udev rule, copied to /etc/udev/rules.d and given a device, links it as /dev/pos-lane1 and sets ID_MM_DEVICE_IGNORE=1" \
  udev_rule_named

# ---------------------------------------------------------------------------
# Lanes under their units: the stand-in POS on a pseudo-terminal as each lane's
# serial device, the stand-in authorizer under an account of its own that
# shares the group velmorad. lane1 takes its settings from /etc/velmorad/lane1
# and has its transaction directory outside /var/lib/velmorad; lane2 is set up
# as lanes were before /etc/velmorad, in /var/lib/velmorad/lane2, its file named
# in lower case as one copied from a DOS machine; lane3 has no settings at all.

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
unit_of() { echo "velmorad-headless@$1.service"; }
unit_property() { in_container systemctl show -P "$2" "$1"; }
lane_journal() { in_container journalctl -b -o cat -u "$(unit_of "$1")"; }
# A transaction is journaled as two lines: accepted, with the card's last four
# digits, and how it ended.
approved_line_count() { lane_journal "$1" | grep -c 'Transaction approved: code' || true; }
accepted_with_last_four() { lane_journal "$1" | grep 'Transaction accepted' | grep -q "card ending ${card: -4}"; }
more_approved_than() { [ "$(approved_line_count "$1")" -gt "$2" ]; }
lane_ready() {
  local unit
  unit=$(unit_of "$1")
  [ "$(unit_property "$unit" ActiveState)" = active ] && [ -n "$(unit_property "$unit" StatusText)" ]
}
restarted_since() {  # restarted_since LANE PID: another main process is up and ready
  local pid
  pid=$(unit_property "$(unit_of "$1")" MainPID)
  [ "$pid" != 0 ] && [ "$pid" != "$2" ] && lane_ready "$1"
}
bridges_running() {  # the count of velmorad processes in the container
  in_container sh -c 'cat /proc/[0-9]*/comm 2>/dev/null' | grep -cx velmorad || true
}

# stand_ins LANE DIRECTORY POS_LINK: an authorizer on DIRECTORY and a POS on a
# new pseudo-terminal linked at POS_LINK, each a transient unit of the lane's.
authorizer_for() {  # authorizer_for LANE DIRECTORY
  in_container systemd-run --quiet --unit="test-authorizer-$1" --description='stand-in authorizer' \
    -p User=authorizer -p UMask=0007 /usr/bin/velmorad-authorizer --dir "$2" --delay 0.2
}
stand_ins() {
  authorizer_for "$1" "$2"
  in_container sh -e -c "
    systemd-run --quiet --unit=test-pos-$1 --description='stand-in POS' -p User=velmorad \
      /usr/bin/velmorad-pos --pty $3 --count 0 --interval 1 --reply-timeout 30 --card $card --amount 12.50
  "
  wait_for 10 in_container test -L "$3"
}

# The POS links in /run/pos, the stand-in authorizer's account in the group velmorad.
in_container sh -e -c '
  install -d -o velmorad -g velmorad -m 0750 /run/pos
  adduser --quiet --system --ingroup velmorad --no-create-home --home /nonexistent authorizer
'

# velmorad --check as the lane's own unit runs it: the settings' last line.
unit_check() { in_container /usr/lib/velmorad/velmorad-lane check "$(unit_of "$1")" 2>&1; }

lane1_from_etc() {
  local output
  # The settings in /etc/velmorad/lane1; an older file left in
  # /var/lib/velmorad/lane1 names a device that does not exist.
  in_container sh -e -c "
    install -d /etc/velmorad/lane1
    printf 'SerialPort=COM1\nTimeoutSeconds=30\nTransactionDirectory=/srv/icv/lane1/\nSerialDevice=/run/pos/lane1\nEND\n' \
      >/etc/velmorad/lane1/VELMORAD.SET
    install -d -o velmorad -g velmorad -m 2770 /var/lib/velmorad/lane1 /srv/icv /srv/icv/lane1
    printf 'SerialDevice=/dev/ttyS9\nEND\n' >/var/lib/velmorad/lane1/VELMORAD.SET
  "
  stand_ins lane1 /srv/icv/lane1 /run/pos/lane1 || { not_ok "the stand-in POS made its pseudo-terminal"; return 1; }

  # As the service user the directory is writable, yet the unit sees it read-only.
  output=$(in_container setpriv --reuid=velmorad --regid=velmorad --init-groups \
    velmorad --check --settings /etc/velmorad/lane1/VELMORAD.SET 2>&1 || true)
  check "run as the user velmorad, --check finds nothing wrong with /srv/icv/lane1/: $(tail -n 1 <<<"$output")" \
    test "$(tail -n 1 <<<"$output")" = "The bridge would start."
  output=$(unit_check lane1 || true)
  if grep -q 'transaction directory /srv/icv/lane1 does not let the bridge make files in it: Read-only file system (a lane.s unit may write only below /var/lib/velmorad and in its ReadWritePaths=)' <<<"$output"; then
    ok "in its unit's sandbox the check says: $(grep 'Read-only' <<<"$output")"
  else
    not_ok "the check in the unit's sandbox does not find /srv/icv/lane1 read-only"
    echo "${output//$'\n'/$'\n'# }"
  fi

  # The README's drop-in makes it writable; the check then passes, and in
  # the unit's own file system view.
  in_container sh -e -c '
    mkdir -p /etc/systemd/system/velmorad-headless@lane1.service.d
    printf "[Unit]\nRequiresMountsFor=/srv/icv\n\n[Service]\nReadWritePaths=/srv/icv\n" \
      >/etc/systemd/system/velmorad-headless@lane1.service.d/share.conf
    systemctl daemon-reload
  '
  output=$(unit_check lane1) && [ "$(tail -n 1 <<<"$output")" = "The bridge would start." ]
  check "with ReadWritePaths=/srv/icv in a drop-in the check in the sandbox passes: $(tail -n 1 <<<"$output")" \
    test "$(tail -n 1 <<<"$output")" = "The bridge would start."

  in_container systemctl enable --quiet "$(unit_of lane1)"
  in_container systemctl start --no-block "$(unit_of lane1)"
  if wait_for 30 lane_ready lane1; then
    ok "lane1 is ready under its unit: $(unit_property "$(unit_of lane1)" StatusText)"
  else
    not_ok "lane1 did not report READY and a status (state $(unit_property "$(unit_of lane1)" ActiveState))"
    lane_journal lane1 | tail -n 20
    return 1
  fi
  settings_from_etc() {
    lane_journal lane1 | grep -q 'started headless.*settings /etc/velmorad/lane1/VELMORAD.SET' &&
      lane_journal lane1 |
      grep -q 'lane lane1 has settings in both /etc/velmorad/lane1 and /var/lib/velmorad/lane1; /etc/velmorad/lane1 is used'
  }
  check "lane1 reads /etc/velmorad/lane1/VELMORAD.SET, and its journal says the one in /var/lib/velmorad/lane1 is not used" \
    settings_from_etc
  if wait_for 30 more_approved_than lane1 0 && accepted_with_last_four lane1; then
    ok "the journal has lane1's transaction: $(lane_journal lane1 | grep 'Transaction accepted' | head -n 1) / $(lane_journal lane1 | grep 'Transaction approved' | head -n 1)"
  else
    not_ok "no journal lines of an accepted transaction with the card's last four digits and its approval"
    lane_journal lane1 | tail -n 20
  fi
  if in_container journalctl -b -o cat | grep -q "$card"; then
    not_ok "the full card number is in the journal"
  else
    ok "the full card number is nowhere in the journal"
  fi

  local pid before
  pid=$(unit_property "$(unit_of lane1)" MainPID)
  before=$(approved_line_count lane1)
  in_container systemctl kill --kill-whom=main --signal=SIGSEGV "$(unit_of lane1)"
  if wait_for 40 restarted_since lane1 "$pid"; then
    ok "after SIGSEGV the unit brought lane1 back (main PID $pid -> $(unit_property "$(unit_of lane1)" MainPID)," \
      "restarts: $(unit_property "$(unit_of lane1)" NRestarts))"
  else
    not_ok "lane1 did not come back after SIGSEGV (state $(unit_property "$(unit_of lane1)" ActiveState))"
  fi
  check "lane1 serves transactions again after the restart" wait_for 30 more_approved_than lane1 "$before"

  # With the authorizer gone, the next request stays: it holds the full card
  # number, so nobody outside the group may read it.
  in_container systemctl stop test-authorizer-lane1.service
  local request=/srv/icv/lane1/ICVER001.REQ
  if wait_for 20 in_container test -f "$request"; then
    check "the request file is kept from others (mode and owner $(in_container stat -c '%a %U:%G' "$request"))" \
      test "$(in_container stat -c '%A' "$request" | cut -c 8-10)" = ---
  else
    not_ok "no request file appeared with the authorizer stopped"
  fi
  authorizer_for lane1 /srv/icv/lane1
}

lane2_from_var_lib() {
  in_container sh -e -c "
    install -d -o velmorad -g velmorad -m 2770 /var/lib/velmorad/lane2 /var/lib/velmorad/lane2/icv
    printf 'SerialPort=COM1\nTimeoutSeconds=30\nTransactionDirectory=/var/lib/velmorad/lane2/icv/\nSerialDevice=/run/pos/lane2\nEND\n' \
      >/var/lib/velmorad/lane2/velmorad.set
  "
  stand_ins lane2 /var/lib/velmorad/lane2/icv /run/pos/lane2 ||
    { not_ok "the stand-in POS made its pseudo-terminal"; return 1; }
  in_container systemctl enable --quiet --now "$(unit_of lane2)"
  if wait_for 30 lane_ready lane2 && wait_for 30 more_approved_than lane2 0; then
    ok "lane2 from /var/lib/velmorad/lane2/velmorad.set is ready and approves: $(lane_journal lane2 | grep 'started headless' | head -n 1)"
  else
    not_ok "lane2 from /var/lib/velmorad/lane2/velmorad.set does not serve (state $(unit_property "$(unit_of lane2)" ActiveState))"
    lane_journal lane2 | tail -n 20
  fi
}

# A lane without settings: the start fails, and the unit tries again every 10 s.
lane3_without_settings() {
  local status=0
  in_container systemctl start "$(unit_of lane3)" >/dev/null 2>&1 || status=$?
  check "systemctl start of a lane without settings fails (exit status $status)" test "$status" -ne 0
  restarted() { [ "$(unit_property "$(unit_of lane3)" NRestarts)" -ge 1 ]; }
  check "the lane without settings is started again (restarts: $(wait_for 25 restarted; unit_property "$(unit_of lane3)" NRestarts))" \
    restarted
  names_file() { lane_journal lane3 | grep -q '/etc/velmorad/lane3/VELMORAD.SET'; }
  check "its journal names the file it looks for, /etc/velmorad/lane3/VELMORAD.SET" names_file
  in_container systemctl stop "$(unit_of lane3)"
}

# Where the container's systemd cannot apply device policies (a host with the
# cgroup v1 device controller), the lane runs with its DeviceAllow= list unused:
# say so, as the lane then proves less.
if in_container systemd-run --quiet --wait --pipe -p DevicePolicy=strict sh -c ': >/dev/null' 2>/dev/null; then
  echo "# device policies are not enforced in this container: the units' DeviceAllow= lists go untried"
fi

# A bridge without options would take --help for a start: in an empty
# directory it finds no settings and ends at once.
lanes_run=
if in_container sh -c 'cd /tmp && timeout 10 /usr/bin/velmorad --help' 2>/dev/null | grep -q -- '--headless'; then
  lanes_run=1
  lane1_from_etc || true
  lane2_from_var_lib || true
  lane3_without_settings
elif [ "${VELMORAD_REQUIRE_HEADLESS:-}" = 1 ]; then
  not_ok "the installed velmorad does not offer --headless (velmorad --help does not name it)"
else
  skip "the lanes: the installed velmorad does not offer --headless (velmorad --help does not name it)"
fi

# ---------------------------------------------------------------------------
# The journal's fields and velmorad --report over the lanes' transactions: to
# come here, while lane1 and lane2 run.

# ---------------------------------------------------------------------------
# Upgrading to a package rebuilt from the source package with another version,
# while the lanes run: they are stopped, and back on the new programs after it;
# their settings and a technician's edit of the example conffile stay.

upgrade() {
  local version pid1_before settings_before approved_before
  # shellcheck disable=SC2016 # a dpkg-query format, not a shell expansion
  version=$(in_container dpkg-query -W -f '${Version}' velmorad)
  pid1_before=$(unit_property "$(unit_of lane1)" MainPID)
  settings_before=$(in_container md5sum /etc/velmorad/lane1/VELMORAD.SET /var/lib/velmorad/lane2/velmorad.set)
  approved_before=$(approved_line_count lane1)
  in_container sh -c 'echo "# kept: a note of the technician" >>/etc/velmorad/VELMORAD.SET.example'
  check "dpkg -i upgrades $version to $upgrade_version" \
    logged "$cache/dpkg-upgrade.log" in_container dpkg -i "/mnt/upgrade/$(basename "$upgrade_deb")"
  # shellcheck disable=SC2016 # a dpkg-query format, not a shell expansion
  check "the package is now $upgrade_version" \
    test "$(in_container dpkg-query -W -f '${Version}' velmorad)" = "$upgrade_version"
  # Stopped before the new program was unpacked, not restarted after it: the
  # journal's stop line is older than the new /usr/bin/velmorad's inode change.
  stopped_before_unpack() {
    local stopped unpacked
    stopped=$(in_container journalctl -b -o short-unix -u "$(unit_of lane1)" |
      grep 'stopped: a stop signal, exit status 0' | tail -n 1 | cut -d ' ' -f 1)
    unpacked=$(in_container stat -c '%.9Z' /usr/bin/velmorad)
    echo "# lane1 stopped at ${stopped:-(never)}, /usr/bin/velmorad unpacked at $unpacked"
    [ -n "$stopped" ] && awk -v s="$stopped" -v u="$unpacked" 'BEGIN { exit !(s < u) }'
  }
  check "lane1 was stopped before the new program was unpacked" stopped_before_unpack
  new_lanes_up() { restarted_since lane1 "$pid1_before" && lane_ready lane2; }
  if wait_for 30 new_lanes_up; then
    ok "lane1 and lane2 are back after the upgrade (lane1's main PID $pid1_before -> $(unit_property "$(unit_of lane1)" MainPID))"
  else
    not_ok "the lanes are not back after the upgrade (lane1 $(unit_property "$(unit_of lane1)" ActiveState), lane2 $(unit_property "$(unit_of lane2)" ActiveState))"
    tail -n 20 "$cache/dpkg-upgrade.log"
  fi
  new_program() {
    local exe
    exe=$(in_container readlink "/proc/$(unit_property "$(unit_of lane1)" MainPID)/exe")
    echo "# lane1 runs $exe"
    [ "$exe" = /usr/bin/velmorad ]
  }
  check "lane1 runs the new /usr/bin/velmorad, not a deleted one" new_program
  check "lane1 serves transactions after the upgrade" wait_for 30 more_approved_than lane1 "$approved_before"
  check "the lanes' settings are untouched" \
    test "$(in_container md5sum /etc/velmorad/lane1/VELMORAD.SET /var/lib/velmorad/lane2/velmorad.set)" = "$settings_before"
  check "the technician's edit of /etc/velmorad/VELMORAD.SET.example is kept" \
    in_container grep -q '^# kept: a note of the technician' /etc/velmorad/VELMORAD.SET.example
}

if [ -n "$lanes_run" ]; then
  if [ -n "$upgrade_deb" ]; then
    upgrade
  else
    not_ok "the package could not be rebuilt from its source package (log: $cache/rebuild.log)"
    tail -n 20 "$cache/rebuild.log"
  fi
fi

# ---------------------------------------------------------------------------
# Removing and purging; a share mounted below /var/lib/velmorad survives.

check "dpkg -r removes the package" logged "$cache/dpkg-remove.log" in_container dpkg -r velmorad
lanes_stopped() {
  local unit
  for unit in "$(unit_of lane1)" "$(unit_of lane2)"; do
    [ "$(unit_property "$unit" ActiveState)" = inactive ] || return 1
  done
  [ "$(bridges_running)" = 0 ]
}
check "after dpkg -r no lane runs (lane1 $(unit_property "$(unit_of lane1)" ActiveState), lane2 $(unit_property "$(unit_of lane2)" ActiveState), $(bridges_running) velmorad processes)" \
  lanes_stopped
removed_keeps_state() {
  in_container test ! -e /usr/bin/velmorad && in_container test ! -e /lib/systemd/system/velmorad@.service &&
    in_container test ! -e /lib/systemd/system/velmorad-headless@.service &&
    in_container test -d /var/lib/velmorad && in_container getent passwd velmorad >/dev/null &&
    in_container test -f /etc/velmorad/VELMORAD.SET.example
}
check "after dpkg -r: programs and units gone; user, /var/lib/velmorad and /etc/velmorad kept" removed_keeps_state

check "dpkg -i again, the user already there" logged "$cache/dpkg-again.log" in_container dpkg -i "$package_file"
in_container sh -e -c '
  mkdir -p /var/lib/velmorad/lane2/share
  mount -t tmpfs share /var/lib/velmorad/lane2/share
  echo kept >/var/lib/velmorad/lane2/share/file
'
check "dpkg -P purges the package" logged "$cache/dpkg-purge.log" in_container dpkg -P velmorad
purged_cleanly() {
  local status left
  # shellcheck disable=SC2016 # a dpkg-query format, not a shell expansion
  status=$(in_container dpkg-query -W -f '${db:Status-Status}' velmorad 2>/dev/null || true)
  case "$status" in "" | not-installed) ;; *) return 1 ;; esac
  [ -z "$(in_container systemctl list-unit-files --no-legend 'velmorad*')" ] || return 1
  left=$(in_container sh -c 'find /etc /usr /var/lib/velmorad -name "*velmorad*" 2>/dev/null; find /var/lib/velmorad -mindepth 1' |
    tr '\n' ' ')
  echo "# left: $left"
  [ "$left" = "/var/lib/velmorad /var/lib/velmorad/lane2 /var/lib/velmorad/lane2/share /var/lib/velmorad/lane2/share/file " ]
}
check "after dpkg -P nothing is left but the share below /var/lib/velmorad (settings, lanes, enablement links, drop-ins, docs gone)" \
  purged_cleanly
check "the share mounted below /var/lib/velmorad is left alone" \
  test "$(in_container cat /var/lib/velmorad/lane2/share/file 2>/dev/null)" = kept
in_container umount /var/lib/velmorad/lane2/share || true

shutdown_container
summary
[ "$failed" -eq 0 ]
