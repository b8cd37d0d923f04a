#!/usr/bin/env bash
# The Debian packages of a release build (cmake --build <dir> --target package):
# their file lists, Depends and control files, the syntax of their units, and
# the programs unpacked (dpkg -x) into a temporary root: dravik --help, then
# in a network namespace with a registry and data folder of its own the boot
# unit's start command brings the installed auto-start service to
# "работает", one supervisor serves boot and "service start" alike, the
# unit's stop command stops it, and the maintainer scripts remove the
# service on removal and its registry entry and data folder on purge.
#   package_test.sh <package build dir>
set -euo pipefail
source "$(dirname "$0")/pkg_support.sh"

PKG_DIR=$1
pkg_find_debs "$PKG_DIR"

# ---- file lists ----
files_of() {  # deb: "path" or "path -> target", one a line, without folders
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { $1=$2=$3=$4=$5=""; sub(/^ +/, ""); sub(/^\.\//, "/"); print }' | sort
}
EXPECT_NODE="/usr/bin/dravik -> ../lib/velmora-set/dravik
/usr/bin/dravik-gui -> ../lib/velmora-set/dravik-gui
/usr/lib/systemd/system/velmora-set.service
/usr/lib/velmora-set/dravik
/usr/lib/velmora-set/dravik-gui
/usr/lib/velmora-set/velmora-scm
/usr/lib/velmora-set/wintun.dll
/usr/share/applications/velmora-set.desktop
/usr/share/doc/velmora-set/README.md
/usr/share/icons/hicolor/64x64/apps/velmora-set.png"
EXPECT_RELAY="/etc/default/velmora-relay
/usr/bin/velmora-relay -> ../lib/velmora-set/velmora-relay
/usr/lib/systemd/system/velmora-relay.service
/usr/lib/velmora-set/velmora-relay
/usr/share/doc/velmora-relay/README.md"
check_eq "file list of velmora-set" "$EXPECT_NODE" "$(files_of "$DEB_NODE")"
check_eq "file list of velmora-relay" "$EXPECT_RELAY" "$(files_of "$DEB_RELAY")"
NODE_LISTING=$(dpkg-deb -c "$DEB_NODE")
for p in /usr/lib/velmora-set/dravik /usr/lib/velmora-set/dravik-gui /usr/lib/velmora-set/velmora-scm; do
  grep -q "^-rwxr-xr-x root/root .* \.$p\$" <<<"$NODE_LISTING" || fail "$p: not an executable of root's"
done

# ---- control fields ----
check_eq "package name" "velmora-set" "$(dpkg-deb -f "$DEB_NODE" Package)"
check_eq "relay package name" "velmora-relay" "$(dpkg-deb -f "$DEB_RELAY" Package)"
deps_of() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u; }
NODE_DEPS=$(deps_of "$DEB_NODE")
RELAY_DEPS=$(deps_of "$DEB_RELAY")
# pkexec for the window's prompt, the QML modules of its markup, and what
# dpkg-shlibdeps found for the programs (Qt only for the window).
for d in pkexec qml6-module-qtquick-controls libc6 libstdc++6 libsodium23 libgnutls30 libcurl4 libqt6core6 libqt6quick6; do
  grep -qx "$d" <<<"$NODE_DEPS" || fail "velmora-set does not depend on $d: $NODE_DEPS"
done
for d in libc6 libstdc++6 libsodium23 libgnutls30; do
  grep -qx "$d" <<<"$RELAY_DEPS" || fail "velmora-relay does not depend on $d: $RELAY_DEPS"
done
for d in pkexec libqt6core6 libcurl4; do
  ! grep -qx "$d" <<<"$RELAY_DEPS" || fail "velmora-relay depends on $d"
done
# Every dependency names a package this system knows.
for d in $NODE_DEPS $RELAY_DEPS; do
  apt-cache show "$d" >/dev/null 2>&1 || dpkg-query -W "$d" >/dev/null 2>&1 || fail "unknown package in Depends: $d"
done
mkdir -p "$WORK/ctl-node" "$WORK/ctl-relay"
dpkg-deb -e "$DEB_NODE" "$WORK/ctl-node"
dpkg-deb -e "$DEB_RELAY" "$WORK/ctl-relay"
check_eq "relay conffiles" "/etc/default/velmora-relay" "$(cat "$WORK/ctl-relay/conffiles")"
for s in postinst prerm postrm; do
  for c in node relay; do
    [ -x "$WORK/ctl-$c/$s" ] || fail "$c: $s missing"
    sh -n "$WORK/ctl-$c/$s" || fail "$c: $s is no shell script"
  done
done

# ---- unpacked ----
ROOT=$WORK/root
mkdir -p "$ROOT"
dpkg -x "$DEB_NODE" "$ROOT"
dpkg -x "$DEB_RELAY" "$ROOT"
"$ROOT/usr/bin/dravik" --help >"$WORK/help.txt" || fail "dravik --help failed"
grep -q "service" "$WORK/help.txt" || fail "dravik --help: $(cat "$WORK/help.txt")"
"$ROOT/usr/bin/velmora-relay" --help >/dev/null || fail "velmora-relay --help failed"
# The window started by a normal user where no pkexec can be run says what
# is needed (in a message box on the offscreen display) and fails.
set +e
GUI_OUT=$(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/nonexistent HOME=/nonexistent \
  QT_QPA_PLATFORM=offscreen DRAVIK_GUI_TEST_HOOK=1 "$ROOT/usr/bin/dravik-gui" 2>"$WORK/gui.err")
GUI_CODE=$?
set -e
check_eq "dravik-gui without pkexec: exit status" 1 "$GUI_CODE"
grep -q "^message: Окну Velmora Сети нужны права администратора, .* sudo dravik-gui$" <<<"$GUI_OUT" ||
  fail "dravik-gui without pkexec showed: $GUI_OUT / $(cat "$WORK/gui.err")"

# ---- units ----
unit_value() {  # unit file, key: the value of its one line "key=value"
  local v
  v=$(grep -E "^$2=" "$1" | sed "s/^$2=//")
  [ "$(wc -l <<<"$v")" -eq 1 ] && [ -n "$v" ] || fail "$1: no single $2="
  printf '%s\n' "$v"
}
NODE_UNIT=$ROOT/usr/lib/systemd/system/velmora-set.service
RELAY_UNIT=$ROOT/usr/lib/systemd/system/velmora-relay.service
for u in "$NODE_UNIT" "$RELAY_UNIT"; do
  # Sections and keys as systemd reads them: comments, "[Section]" and
  # "Key=value" lines only, every key in a section.
  awk '/^[[:space:]]*(#|;|$)/ { next }
       /^\[(Unit|Service|Install)\]$/ { section = 1; next }
       section && /^[A-Za-z]+=/ { next }
       { print FILENAME ": line " NR ": " $0; bad = 1 }
       END { exit bad }' "$u" || fail "$u does not parse"
  for s in Unit Service Install; do grep -qx "\[$s\]" "$u" || fail "$u: no [$s]"; done
  check_eq "$u WantedBy" "multi-user.target" "$(unit_value "$u" WantedBy)"
done
check_eq "boot unit type" "oneshot" "$(unit_value "$NODE_UNIT" Type)"
check_eq "boot unit start" "/usr/lib/velmora-set/velmora-scm boot" "$(unit_value "$NODE_UNIT" ExecStart)"
check_eq "boot unit stop" "/usr/lib/velmora-set/velmora-scm shutdown" "$(unit_value "$NODE_UNIT" ExecStop)"
check_eq "relay unit environment" "/etc/default/velmora-relay" "$(unit_value "$RELAY_UNIT" EnvironmentFile)"
check_eq "relay unit start" '/usr/lib/velmora-set/velmora-relay --listen ${VELMORA_RELAY_LISTEN} $VELMORA_RELAY_OPTIONS' \
  "$(unit_value "$RELAY_UNIT" ExecStart)"
grep -qx "VELMORA_RELAY_LISTEN=0.0.0.0:3340" "$ROOT/etc/default/velmora-relay" || fail "no listen address in /etc/default/velmora-relay"
# systemd's own check, on copies that name the unpacked programs.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$WORK/units"
  for u in "$NODE_UNIT" "$RELAY_UNIT"; do
    sed "s|/usr/lib/velmora-set/|$ROOT/usr/lib/velmora-set/|g; s|/etc/default/|$ROOT/etc/default/|g" "$u" \
      >"$WORK/units/$(basename "$u")"
  done
  if ! systemd-analyze verify --man=no "$WORK/units/velmora-set.service" "$WORK/units/velmora-relay.service" \
      >"$WORK/verify.txt" 2>&1 || [ -s "$WORK/verify.txt" ]; then
    cat "$WORK/verify.txt" >&2
    fail "systemd-analyze verify"
  fi
  echo "systemd-analyze verify: both units clean"
else
  echo "systemd-analyze not present: units checked by their parse only"
fi
# The relay unit's command line, with the default file's values, is one the
# relay takes.
( set -a; source "$ROOT/etc/default/velmora-relay"; set +a
  [ "$VELMORA_RELAY_LISTEN" = 0.0.0.0:3340 ] && [ -z "$VELMORA_RELAY_OPTIONS" ] ) || fail "/etc/default/velmora-relay values"

# ---- the boot path, in a namespace with a registry and data folder of its own ----
NS=vpkg-boot-$$
pkg_netns_add "$NS"
ip -n "$NS" link set lo up
export VELMORA_SCM_DIR=$WORK/registry ProgramData=$WORK/ProgramData
DRAVIK=$ROOT/usr/bin/dravik
in_ns() { ip netns exec "$NS" "$@"; }
check_eq "install" "служба «Velmora Сеть» установлена" "$(in_ns "$DRAVIK" service install 2>&1)"
# The service runs the installed program by its real path, beside its adapter library.
grep -qx "binary_path=$ROOT/usr/lib/velmora-set/dravik service run" "$VELMORA_SCM_DIR/ZudiduvIzi/config" ||
  fail "stored command line: $(grep binary_path "$VELMORA_SCM_DIR/ZudiduvIzi/config")"
grep -qx "start_type=2" "$VELMORA_SCM_DIR/ZudiduvIzi/config" || fail "not auto-start"
check_eq "status after install" "остановлена" "$("$DRAVIK" service status)"

unit_command() {  # unit, key: its command with the unpacked programs
  unit_value "$1" "$2" | sed "s|/usr/lib/velmora-set/|$ROOT/usr/lib/velmora-set/|g"
}
BOOT=$(unit_command "$NODE_UNIT" ExecStart)
SHUTDOWN=$(unit_command "$NODE_UNIT" ExecStop)
# shellcheck disable=SC2086
in_ns $BOOT 2>"$WORK/boot.txt" || fail "boot: $(cat "$WORK/boot.txt")"
check_eq "boot says" "velmora-scm: служба «Velmora Сеть» (ZudiduvIzi) запущена" "$(cat "$WORK/boot.txt")"
wait_for 30 '[ "$("$DRAVIK" service status)" = работает ]' || fail "not running 30 s after boot: $("$DRAVIK" service status)"
supervisors() { pgrep -f -x ".*/velmora-scm supervise $VELMORA_SCM_DIR ZudiduvIzi 3" | wc -l; }
service_pid() { pgrep -f -x "$ROOT/usr/lib/velmora-set/dravik service run" || true; }
check_eq "supervisors after boot" 1 "$(supervisors)"
FIRST=$(service_pid)
[ -n "$FIRST" ] || fail "no service process"
# The node is up: its data folder is where ProgramData says, its control API answers.
wait_for 30 '[ -s "$ProgramData/Velmora-Set/api.token" ]' || fail "no control token in $ProgramData/Velmora-Set"
wait_for 30 'in_ns "$DRAVIK" ctl status >"$WORK/status.json" 2>&1' || fail "ctl status: $(cat "$WORK/status.json")"
# "service start" and a second boot find the running supervisor.
check_eq "start while running" "служба запущена" "$(in_ns "$DRAVIK" service start 2>&1)"
# shellcheck disable=SC2086
in_ns $BOOT 2>"$WORK/boot2.txt" || fail "second boot: $(cat "$WORK/boot2.txt")"
check_eq "second boot says" "velmora-scm: служба «Velmora Сеть» (ZudiduvIzi) уже работает" "$(cat "$WORK/boot2.txt")"
check_eq "supervisors after start and boot" 1 "$(supervisors)"
check_eq "service process after start and boot" "$FIRST" "$(service_pid)"
check_eq "stop" "служба остановлена" "$(in_ns "$DRAVIK" service stop 2>&1)"
check_eq "status after stop" "остановлена" "$("$DRAVIK" service status)"
check_eq "supervisors after stop" 0 "$(supervisors)"
# Started again, and once more: still one supervisor and one service.
check_eq "start" "служба запущена" "$(in_ns "$DRAVIK" service start 2>&1)"
wait_for 30 '[ "$("$DRAVIK" service status)" = работает ]' || fail "not running after start"
check_eq "second start" "служба запущена" "$(in_ns "$DRAVIK" service start 2>&1)"
check_eq "supervisors after two starts" 1 "$(supervisors)"
check_eq "service processes after two starts" 1 "$(service_pid | wc -l)"
# The unit's stop command stops it by the service's own stop sequence.
# shellcheck disable=SC2086
in_ns $SHUTDOWN 2>"$WORK/shutdown.txt" || fail "shutdown: $(cat "$WORK/shutdown.txt")"
check_eq "status after the unit's stop" "остановлена" "$("$DRAVIK" service status)"
check_eq "supervisors after the unit's stop" 0 "$(supervisors)"
# The last reports: RUNNING, then STOP_PENDING and STOPPED with exit code 0
# (the service's, then the supervisor's record once its process is gone).
check_eq "reports of the unit's stop" "state=4 exit=0
state=3 exit=0
state=1 exit=0
state=1 exit=0" "$(tail -n 4 "$VELMORA_SCM_DIR/ZudiduvIzi/status.log" | grep -o 'state=[0-9]* accepted=[0-9]* exit=[0-9]*' | sed 's/ accepted=[0-9]*//')"

# Killing the unit's processes (SIGTERM to all, as "systemctl kill" does)
# stops the service by its own stop sequence too, and nothing restarts it.
check_eq "start before the kill" "служба запущена" "$(in_ns "$DRAVIK" service start 2>&1)"
wait_for 30 '[ "$("$DRAVIK" service status)" = работает ]' || fail "not running before the kill"
kill -TERM $(pgrep -f -x ".*/velmora-scm supervise $VELMORA_SCM_DIR ZudiduvIzi 3") $(service_pid)
wait_for 30 '[ "$(supervisors)" = 0 ] && [ -z "$(service_pid)" ]' || fail "still running after SIGTERM"
check_eq "reports of the kill" "state=3 exit=0
state=1 exit=0
state=1 exit=0" "$(tail -n 3 "$VELMORA_SCM_DIR/ZudiduvIzi/status.log" | grep -o 'state=[0-9]* accepted=[0-9]* exit=[0-9]*' | sed 's/ accepted=[0-9]*//')"
# (a restart would need the supervisor, and it has ended)
check_eq "status after the kill" "остановлена" "$("$DRAVIK" service status)"

# ---- maintainer scripts, against the unpacked root ----
# The scripts' own commands with the unpacked programs, and a systemctl that
# records what it is asked (no systemd runs here, and the host's is not ours).
FAKE=$WORK/fakebin
mkdir -p "$FAKE"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$WORK/systemctl.calls" >"$FAKE/systemctl"
chmod 755 "$FAKE/systemctl"
script() {  # package, script, argument
  sed "s|/usr/lib/velmora-set/|$ROOT/usr/lib/velmora-set/|g" "$WORK/ctl-$1/$2" >"$WORK/$1-$2"
  PATH=$FAKE:/usr/sbin:/usr/bin:/sbin:/bin in_ns sh "$WORK/$1-$2" "$3"
}
script node postinst configure >/dev/null 2>&1 || fail "postinst configure"
check_eq "postinst asks systemd" "enable velmora-set.service" "$(cat "$WORK/systemctl.calls")"
: >"$WORK/systemctl.calls"
check_eq "start before removal" "служба запущена" "$(in_ns "$DRAVIK" service start 2>&1)"
wait_for 30 '[ "$("$DRAVIK" service status)" = работает ]' || fail "not running before removal"
script node prerm remove >"$WORK/prerm.txt" 2>&1 || fail "prerm remove: $(cat "$WORK/prerm.txt")"
check_eq "prerm asks systemd" "disable velmora-set.service" "$(cat "$WORK/systemctl.calls")"
check_eq "status after removal" "не установлена" "$("$DRAVIK" service status)"
check_eq "supervisors after removal" 0 "$(supervisors)"
[ -z "$(service_pid)" ] || fail "service still runs after removal"
[ ! -e "$VELMORA_SCM_DIR/ZudiduvIzi" ] || fail "registry entry left after removal"
[ -s "$ProgramData/Velmora-Set/dravik.key" ] || fail "removal took the data folder"
script node postrm remove >/dev/null 2>&1 || fail "postrm remove"
[ -s "$ProgramData/Velmora-Set/dravik.key" ] || fail "postrm remove took the data folder"
# Purge, with what an interrupted removal may have left in the registry.
mkdir -p "$VELMORA_SCM_DIR/ZudiduvIzi"
script node postrm purge >/dev/null 2>&1 || fail "postrm purge"
[ ! -e "$ProgramData/Velmora-Set" ] || fail "purge left the data folder"
[ ! -e "$VELMORA_SCM_DIR" ] || fail "purge left the registry entry: $(ls -A "$VELMORA_SCM_DIR")"
[ -d "$ProgramData" ] || fail "purge took more than the data folder"
: >"$WORK/systemctl.calls"
script relay postinst configure >/dev/null 2>&1 || fail "relay postinst"
script relay prerm remove >/dev/null 2>&1 || fail "relay prerm"
check_eq "relay scripts ask systemd" "enable velmora-relay.service
disable velmora-relay.service" "$(cat "$WORK/systemctl.calls")"
echo "package_test: all checks passed"
