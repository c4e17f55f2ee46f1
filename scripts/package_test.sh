#!/usr/bin/env bash
# The Debian packages of a built tree, as an admin gets them: made with cpack,
# their file lists and control fields checked, unpacked into a temporary root
# whose programs run (the service with the shipped sample configuration,
# answering /healthz), the systemd unit verified against the unpacked binary,
# lintian without unjustified errors, haproxy accepting its example, and
# coturn with its example refusing loopback and private peers. Run by ctest
# (label "package") after the whole tree is built.
#
# Usage: scripts/package_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
work=$(mktemp -d)
pids=""
cleanup() {
  # shellcheck disable=SC2086 # one or more process ids
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

step "cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack"
fi
client=$(echo "$work"/out/brenvo_*.deb)
signal=$(echo "$work"/out/brenvo-signal_*.deb)
[ -f "$client" ] || fail "no brenvo package in: $(ls "$work/out")"
[ -f "$signal" ] || fail "no brenvo-signal package in: $(ls "$work/out")"

# Paths of the regular files and links a package holds, one a line, "./"-less.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort; }

check_contents() {
  local deb=$1 bins=$2
  shift 2
  local files
  files=$(contents "$deb")
  echo "$files"
  for want in "$@"; do
    grep -qxF "$want" <<<"$files" || fail "$(basename "$deb") lacks $want"
  done
  # Exactly the shipped programs, and nothing built for testing or measuring.
  [ "$(grep '^usr/bin/' <<<"$files" | tr '\n' ' ')" = "$bins" ] ||
    fail "$(basename "$deb") programs: $(grep '^usr/bin/' <<<"$files" | tr '\n' ' ')"
  if grep -E '(_test|_fuzzer|_bench|bench/|/testing/|signal_load|brenvo_icons)' <<<"$files"; then
    fail "$(basename "$deb") holds test or benchmark files"
  fi
}

step "contents of $(basename "$client")"
check_contents "$client" "usr/bin/brenvo usr/bin/brenvo-probe " \
  usr/bin/brenvo usr/bin/brenvo-probe \
  usr/share/applications/brenvoconnect.desktop \
  usr/share/icons/hicolor/scalable/apps/brenvoconnect.svg \
  usr/share/icons/hicolor/256x256/apps/brenvoconnect.png \
  usr/share/doc/brenvo/copyright usr/share/doc/brenvo/changelog.Debian.gz

step "contents of $(basename "$signal")"
check_contents "$signal" "usr/bin/brenvo-signal " \
  usr/bin/brenvo-signal lib/systemd/system/brenvo-signal.service etc/default/brenvo-signal \
  usr/share/doc/brenvo-signal/examples/turnserver.conf \
  usr/share/doc/brenvo-signal/examples/haproxy.cfg \
  usr/share/doc/brenvo-signal/copyright usr/share/doc/brenvo-signal/changelog.Debian.gz

step "control fields"
# Depends computed by dpkg-shlibdeps: the C library and each program's own.
need_depends() {
  local deb=$1 depends
  shift
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$(basename "$deb"): Depends: $depends"
  for lib in "$@"; do
    tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | grep -qxF "$lib" ||
      fail "$(basename "$deb") does not depend on $lib"
  done
}
need_depends "$client" libc6 libstdc++6 libgtk-3-0 libssl3
need_depends "$signal" libc6 libstdc++6 libssl3 adduser
dpkg-deb -I "$signal" conffiles | grep -qx /etc/default/brenvo-signal ||
  fail "/etc/default/brenvo-signal is not a conffile"
for script in postinst prerm postrm; do
  dpkg-deb -I "$signal" "$script" >/dev/null || fail "brenvo-signal has no $script"
done

step "unpacked programs"
root=$work/root
dpkg-deb -x "$client" "$root"
dpkg-deb -x "$signal" "$root"
for prog in brenvo brenvo-probe brenvo-signal; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$prog" --help 2>&1) ||
    fail "$prog --help exited with $?: $out"
  grep -q "Usage" <<<"$out" || fail "$prog --help printed no usage: $out"
  echo "$prog --help: $(head -1 <<<"$out")"
done

step "the service with the shipped sample configuration"
# What the unit would run, on a free loopback port and without a bindings file.
args=$(env -i bash -c "set -a; . '$root/etc/default/brenvo-signal'; printf %s \"\$BRENVO_SIGNAL_ARGS\"")
[ -n "$args" ] || fail "the sample configuration sets no BRENVO_SIGNAL_ARGS"
# shellcheck disable=SC2086 # split like systemd's $BRENVO_SIGNAL_ARGS
coproc service { exec "$root/usr/bin/brenvo-signal" $args --listen 127.0.0.1:0 --bindings "" 2>"$work/service.log"; }
# shellcheck disable=SC2154 # service_PID is set by coproc
pids=$service_PID
line=""
read -r -t 30 line <&"${service[0]}" || true
[[ "$line" == "listening on 127.0.0.1:"* ]] || fail "service said: $line $(cat "$work/service.log")"
port=${line##*:}
exec 5<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&5
reply=$(cat <&5)
exec 5>&-
grep -q '^ok' <<<"$reply" || fail "/healthz answered: $reply"
echo "healthz on port $port: ok"
kill "$pids"
wait "$pids" 2>/dev/null || true
pids=""

step "systemd-analyze verify"
# A copy of the unit that runs the unpacked binary with the unpacked sample
# configuration; systemd need not be running.
units=$work/units
mkdir -p "$units"
sed -e "s|^ExecStart=/usr/bin/brenvo-signal|ExecStart=$root/usr/bin/brenvo-signal|" \
  -e "s|^EnvironmentFile=/etc/default/brenvo-signal|EnvironmentFile=$root/etc/default/brenvo-signal|" \
  "$root/lib/systemd/system/brenvo-signal.service" >"$units/brenvo-signal.service"
grep -q "^ExecStart=$root/" "$units/brenvo-signal.service" || fail "ExecStart not rewritten"
if ! verify=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  "$units/brenvo-signal.service" 2>&1) || [ -n "$verify" ]; then
  fail "systemd-analyze verify: $verify"
fi
echo "verify: clean"
# The hardening stays where it is: systemd's exposure score at most 2.0 of 10
# (1.4 as shipped; 20 is that limit on the tool's scale of 100).
systemd-analyze security --offline=yes --threshold=20 "$units/brenvo-signal.service" |
  tail -1 || fail "the unit's exposure rose above 2.0"

step "lintian"
# Errors fail the test unless overridden with a reason
# (deploy/debian/*.lintian-overrides, shipped in the packages).
lintian --fail-on error --info "$client" "$signal" || fail "lintian errors"

step "haproxy example"
haproxy -c -q -f "$root/usr/share/doc/brenvo-signal/examples/haproxy.cfg" ||
  fail "haproxy does not accept the example"

step "coturn example: loopback and private peers refused"
# The shipped configuration with a secret in place of the placeholder and only
# what a loopback run needs on the command line; 127.0.0.1 alone let through
# again, as the relay test does, to show the refusals come from the ranges.
secret=package-test-secret
sed "s|^static-auth-secret=REPLACE-.*|static-auth-secret=$secret|" \
  "$root/usr/share/doc/brenvo-signal/examples/turnserver.conf" >"$work/turnserver.conf"
grep -qx "static-auth-secret=$secret" "$work/turnserver.conf" || fail "no secret placeholder"
# A port nobody on this machine listens on (TCP or UDP), from /proc/net.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    if ! grep -qi ":$(printf %04X "$p") " /proc/net/tcp /proc/net/udp /proc/net/tcp6 /proc/net/udp6; then
      echo "$p"
      return
    fi
  done
}
# Waits until cond succeeds, up to 30 seconds.
wait_for() {
  local i
  for ((i = 0; i < 300; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
tcp_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
udp_bound() { grep -qi "0100007F:$(printf %04X "$1") " /proc/net/udp; }
turn_port=$(free_port)
turnserver -c "$work/turnserver.conf" --no-tls --no-dtls --listening-ip=127.0.0.1 \
  --relay-ip=127.0.0.1 --listening-port="$turn_port" --allow-loopback-peers \
  --allowed-peer-ip=127.0.0.1 --pidfile="$work/turnserver.pid" >"$work/turnserver.log" 2>&1 &
turn_pid=$!
peer_port=$(free_port)
turnutils_peer -L 127.0.0.1 -p "$peer_port" >/dev/null 2>&1 &
peer_pid=$!
pids="$turn_pid $peer_pid"
wait_for tcp_open "$turn_port" || fail "coturn did not start: $(cat "$work/turnserver.log")"
wait_for udp_bound "$peer_port" || fail "turnutils_peer did not start"
# A user of its own each time: the example's user-quota counts allocations
# that outlive the client.
relay_to() {
  timeout 60 turnutils_uclient -p "$turn_port" -W "$secret" -u "tester-$1" -e "$1" -r "$peer_port" \
    -n 1 -c 127.0.0.1 >"$work/uclient.log" 2>&1
}
relay_to 127.0.0.1 || fail "no relay to the allowed peer: $(tail -5 "$work/uclient.log")"
echo "127.0.0.1 (allowed again): relayed"
for peer in 127.0.0.2 10.1.2.3 172.16.5.4 192.168.1.1 100.64.0.1 169.254.1.1 192.0.2.1; do
  if relay_to "$peer" || ! grep -q "403 (Forbidden IP)" "$work/uclient.log"; then
    fail "relay to $peer not refused: $(tail -5 "$work/uclient.log")"
  fi
  echo "$peer: refused"
done

echo "package test: ok"
