# Shared by the package tests: failing, comparing, waiting, the packages of
# a build folder, namespaces removed on exit, a work folder.
WORK=$(mktemp -d /tmp/velmora-pkg.XXXXXX)
chmod 755 "$WORK"
PKG_NAMESPACES=()
PKG_CLEANUPS=()

pkg_cleanup() {
  set +e
  local c
  for c in "${PKG_CLEANUPS[@]}"; do eval "$c"; done
  local ns
  for ns in "${PKG_NAMESPACES[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap pkg_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

check_eq() {  # what, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

wait_for() {  # seconds, condition (evaluated)
  local end=$((SECONDS + $1))
  while ! eval "$2"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

pkg_find_debs() {  # build folder: DEB_NODE, DEB_RELAY
  local d=$1
  local node=("$d"/velmora-set_*.deb) relay=("$d"/velmora-relay_*.deb)
  [ "${#node[@]}" -eq 1 ] && [ -f "${node[0]}" ] || fail "no single velmora-set package in $d (build its target \"package\")"
  [ "${#relay[@]}" -eq 1 ] && [ -f "${relay[0]}" ] || fail "no single velmora-relay package in $d"
  DEB_NODE=${node[0]}
  DEB_RELAY=${relay[0]}
}

pkg_netns_add() {  # name
  ip netns add "$1"
  PKG_NAMESPACES+=("$1")
}
