#!/usr/bin/env bash
# Makes the README's pictures from real runs: the main window (ready, consent
# and live) on a private Xvfb against the local signalling service with a
# viewer session as the technician; the remote-screen window (live with the
# file panel, and at 100 %) from two programs on two displays; and the
# remote-screen window's waiting screen and the main window refused by the
# server, painted off screen.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target app_program_test app_paint_test brenvo-signal agent-host
mkdir -p docs/images
export BRENVO_SHOT_DIR="$PWD/docs/images"
build/src/app/app_program_test \
  --gtest_filter='ProgramTest.ReadyThenAllowStartsASessionWithClipboardAndFilesBothWays:ViewerProgramTest.*'
build/src/app/app_paint_test \
  --gtest_filter='ViewerPainterTest.StatusScreenHeadlines:MainPainterTest.RefusalIsExplained'
(cd web && node --test e2e/page_test.mjs)
# The off-screen test also writes a panel picture with made-up rows; the
# README shows the real one.
rm -f docs/images/viewer-panel.png
ls -l docs/images/main-ready.png docs/images/main-consent.png docs/images/main-live.png \
  docs/images/viewer-live.png docs/images/viewer-actual-size.png docs/images/viewer-status.png \
  docs/images/main-refused.png docs/images/web-dial.png docs/images/web-live.png
