#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Idempotent and non-interactive; does nothing but a dpkg query and a file
# comparison when all is present.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates clang-format
  # libraries
  libfmt-dev nlohmann-json3-dev libboost1.81-dev libssl-dev
  # WebRTC (data channels)
  libtgowt-dev
  # a real TURN server for the relay tests
  coturn
  # PNG screenshots of brenvo-probe
  libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets: clang with libFuzzer and the sanitizers' runtime (clang 16: the
  # first Debian clang that compiles libstdc++ 12's <expected>)
  clang-16 libclang-rt-16-dev
  # ui toolkit (GTK 3, cairo, Pango, the Inter font) and its X-server tests
  libgtk-3-dev fonts-inter fonts-dejavu-core xvfb xauth xclip xdotool
  # screen capture (Xlib, MIT-SHM, XFixes, XRandR, XDamage; xrandr for its tests) and JPEG tiles
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxtst-dev libxdamage-dev x11-xserver-utils libturbojpeg0-dev libjpeg62-turbo-dev zlib1g-dev
  # input injection (XTest over XCB: thread-safe, no process-wide X error handlers)
  libxcb-xtest0-dev
  # signalling service tests (certificates and an independent HMAC with the openssl tool)
  openssl
  # a real TCP proxy sending the PROXY protocol header in front of the signalling service
  haproxy
  # network fault tests (namespaces with loss and a delaying NFQUEUE stage)
  iptables libnetfilter-queue-dev
  # several signalling nodes: a load balancer in front of them
  haproxy
  # the signalling service's Redis client (hiredis) and a real redis-server for its tests
  libhiredis-dev redis-server
  # Debian packages and their test: cpack's dpkg-shlibdeps and file, lintian,
  # systemd-analyze for the unit
  dpkg-dev file lintian systemd
  # the web page's end-to-end tests and its benchmark (bench/web_animation.mjs):
  # Debian's chromium driven by playwright-core, a window reporting its events
  # (xev), the screen read back (xwd) and an animation (ico)
  chromium x11-utils x11-apps
)
# Node and npm for the page's tests and benchmark, Debian's unless some other
# node is there.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's test modules (playwright-core) from web/package-lock.json, again
# only when the lock file differs from the one last installed. No browser is
# downloaded: the tests drive Debian's chromium.
web="$(cd "$(dirname "$0")/../web" && pwd)"
stamp="$web/node_modules/.brenvo-installed-lock"
if ! cmp -s "$web/package-lock.json" "$stamp"; then
  echo "setup: npm ci in web/"
  (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
  cp "$web/package-lock.json" "$stamp"
fi
