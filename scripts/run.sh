#!/usr/bin/env bash
# Sets up and builds the program, then starts it against a signalling service
# of its own on loopback. Arguments are passed on to brenvo (e.g. -id).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
# Only what the program needs: not every test and benchmark.
cmake --build build -j "$(nproc)" --target brenvo brenvo-signal

# The signalling service on loopback for the local program, stopped when this
# script ends.
signal_url="ws://127.0.0.1:8443/ws"
build/server/brenvo-signal --listen 127.0.0.1:8443 >/dev/null &
signal_pid=$!
trap 'kill "$signal_pid" 2>/dev/null || true; wait "$signal_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then break; fi
  if ! kill -0 "$signal_pid" 2>/dev/null; then
    echo "brenvo-signal did not start (is port 8443 in use?)" >&2
    exit 1
  fi
  sleep 0.05
done
echo "brenvo-signal is serving $signal_url"

# The program in the foreground, pointed at the local service; the service
# stops when the window closes.
status=0
build/src/app/brenvo -server "$signal_url" "$@" || status=$?
exit "$status"
