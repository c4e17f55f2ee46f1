#!/usr/bin/env bash
# The Debian packages of a built tree, as an admin gets them: made with cpack,
# their file lists and control fields checked, unpacked into a temporary root
# whose programs run (the service with the shipped sample configuration,
# answering /healthz), the systemd unit verified against the unpacked binary,
# lintian without unjustified errors, and the haproxy example accepted by
# haproxy. Run by ctest (label "package") after the whole tree is built.
#
# Usage: scripts/package_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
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
    grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "$(basename "$deb") does not depend on $lib"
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
service_pid=$service_PID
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
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""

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

echo "package test: ok"
