#!/usr/bin/env bash
# Makes the README's pictures of the main window (ready, consent and live)
# from a real run: the program on a private Xvfb against the local
# signalling service, with a viewer session as the technician.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target app_program_test
mkdir -p docs/images
BRENVO_SHOT_DIR="$PWD/docs/images" build/src/app/app_program_test \
  --gtest_filter='ProgramTest.ReadyThenAllowStartsASessionWithClipboardAndFilesBothWays'
ls -l docs/images/main-ready.png docs/images/main-consent.png docs/images/main-live.png
