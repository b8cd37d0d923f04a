#!/usr/bin/env bash
# README's "Use", followed from the packages of a release build: a relay host
# and two computers (network namespaces on one bridge, all made here), the
# packages unpacked on each, the relay run by its unit's command with the
# values of /etc/default/velmora-relay, "dravik service install" and
# "service start" on both computers, an invite on the first, a join on the
# second, a ping each way; then the second computer's boot unit stops and
# starts its service as at a reboot, and the ping goes through again.
# The package must be built with the URL of the test relay host
# (scripts/test: -DVELMORA_DEFAULT_RELAY_URL=http://10.247.0.1:3340).
#   use_test.sh <package build dir>
set -euo pipefail
source "$(dirname "$0")/pkg_support.sh"

PKG_DIR=$1
pkg_find_debs "$PKG_DIR"
RELAY_URL=$(sed -n 's/^VELMORA_DEFAULT_RELAY_URL:STRING=//p' "$PKG_DIR/CMakeCache.txt")
[[ "$RELAY_URL" =~ ^http://(10\.[0-9]+\.[0-9]+)\.1:([0-9]+)$ ]] ||
  fail "the packages in $PKG_DIR are built with relay URL \"$RELAY_URL\"; this test needs http://10.X.Y.1:PORT (a host it makes itself)"
NET=${BASH_REMATCH[1]}
RELAY_PORT=${BASH_REMATCH[2]}

# ---- three hosts on one bridge, inside the relay host's namespace ----
TAG=$$
NS_R=vpkg-use-r-$TAG
NS_A=vpkg-use-a-$TAG
NS_B=vpkg-use-b-$TAG
for ns in "$NS_R" "$NS_A" "$NS_B"; do
  pkg_netns_add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$NS_R" link add br0 type bridge
ip -n "$NS_R" addr add "$NET.1/24" dev br0
ip -n "$NS_R" link set br0 up
n=2
for ns in "$NS_A" "$NS_B"; do
  ip link add "vpu$n-$TAG" type veth peer name "vpv$n-$TAG"
  ip link set "vpu$n-$TAG" netns "$NS_R"
  ip link set "vpv$n-$TAG" netns "$ns"
  ip -n "$NS_R" link set "vpu$n-$TAG" master br0 up
  ip -n "$ns" link set "vpv$n-$TAG" name eth0
  ip -n "$ns" addr add "$NET.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  n=$((n + 1))
done

# ---- every host gets the packages (apt install ./velmora-set_*.deb) ----
for h in r a b; do
  mkdir -p "$WORK/$h/root"
  dpkg -x "$DEB_NODE" "$WORK/$h/root"
  dpkg -x "$DEB_RELAY" "$WORK/$h/root"
done

# ---- the relay host: the relay unit's command with /etc/default/velmora-relay ----
R_ROOT=$WORK/r/root
RELAY_CMD=$(sed -n 's/^ExecStart=//p' "$R_ROOT/usr/lib/systemd/system/velmora-relay.service" |
  sed "s|/usr/lib/velmora-set/|$R_ROOT/usr/lib/velmora-set/|")
(
  set -a
  source "$R_ROOT/etc/default/velmora-relay"
  set +a
  [ "${VELMORA_RELAY_LISTEN##*:}" = "$RELAY_PORT" ] || fail "the relay's default port is not the URL's ($RELAY_URL)"
  # systemd's expansion: ${VAR} as one word, $VAR split at blanks.
  cmd=${RELAY_CMD//\$\{VELMORA_RELAY_LISTEN\}/$VELMORA_RELAY_LISTEN}
  cmd=${cmd//\$VELMORA_RELAY_OPTIONS/$VELMORA_RELAY_OPTIONS}
  # shellcheck disable=SC2086
  exec ip netns exec "$NS_R" $cmd
) >"$WORK/relay.log" 2>&1 &
RELAY_PID=$!
PKG_CLEANUPS+=("kill -TERM $RELAY_PID 2>/dev/null; wait $RELAY_PID 2>/dev/null")
wait_for 20 'grep -q "listening on" "$WORK/relay.log"' || fail "relay did not start: $(cat "$WORK/relay.log")"

# ---- each computer, as root: dravik service install, service start ----
on() {  # computer, command...: in its namespace, with its registry, data folder and name
  local h=$1
  shift
  local ns=$NS_A
  [ "$h" = b ] && ns=$NS_B
  VELMORA_SCM_DIR=$WORK/$h/registry ProgramData=$WORK/$h/ProgramData COMPUTERNAME=computer-$h \
    PATH="$WORK/$h/root/usr/bin:$PATH" ip netns exec "$ns" "$@"
}
for h in a b; do
  check_eq "$h: install" "служба «Velmora Сеть» установлена" "$(on $h dravik service install 2>&1)"
  check_eq "$h: start" "служба запущена" "$(on $h dravik service start 2>&1)"
  wait_for 30 '[ "$(on '$h' dravik service status)" = работает ]' || fail "$h: service not running"
  wait_for 30 'on '$h' dravik ctl status >/dev/null 2>&1' || fail "$h: control API does not answer"
done

# ---- invite on the first computer, join on the second ----
LINK=$(on a dravik ctl invite)
[[ "$LINK" == zudiduvizi://pair\?* ]] || fail "invite: $LINK"
on b dravik ctl join "$LINK" >"$WORK/join.txt" 2>&1 || fail "join: $(cat "$WORK/join.txt")"
ADDR_A=$(on a dravik id | sed -n 2p)
ADDR_B=$(on b dravik id | sed -n 2p)
[[ "$ADDR_A" == 100.* && "$ADDR_B" == 100.* ]] || fail "addresses: $ADDR_A $ADDR_B"
KEY_A=$(on a dravik id | sed -n 1p)
KEY_B=$(on b dravik id | sed -n 1p)
wait_for 30 'on a dravik ctl status 2>/dev/null | grep -q "$KEY_B"' || fail "a does not list b: $(on a dravik ctl status)"
wait_for 30 'on b dravik ctl status 2>/dev/null | grep -q "$KEY_A"' || fail "b does not list a: $(on b dravik ctl status)"

ping_each_way() {
  wait_for 60 'on a ping -c 1 -W 2 "$ADDR_B" >/dev/null 2>&1' || fail "$1: no ping from a to b"
  wait_for 30 'on b ping -c 1 -W 2 "$ADDR_A" >/dev/null 2>&1' || fail "$1: no ping from b to a"
  on a ping -c 3 -i 0.2 -W 2 "$ADDR_B" | tail -n 2
}
ping_each_way "after the join"

# ---- the second computer reboots: the boot unit's stop, then its start ----
B_UNIT=$WORK/b/root/usr/lib/systemd/system/velmora-set.service
unit_cmd() { sed -n "s/^$1=//p" "$B_UNIT" | sed "s|/usr/lib/velmora-set/|$WORK/b/root/usr/lib/velmora-set/|"; }
# shellcheck disable=SC2046
on b $(unit_cmd ExecStop) 2>/dev/null || fail "b: the unit's stop"
check_eq "b: stopped for the reboot" "остановлена" "$(on b dravik service status)"
# shellcheck disable=SC2046
on b $(unit_cmd ExecStart) 2>/dev/null || fail "b: the unit's start"
wait_for 30 '[ "$(on b dravik service status)" = работает ]' || fail "b: not running after the boot start"
ping_each_way "after b's reboot"

for h in a b; do on $h dravik service stop >/dev/null 2>&1 || true; done
echo "use_test: from the packages to a ping by invite, and again after a reboot"
