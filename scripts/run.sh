#!/usr/bin/env bash
# Sets up and builds the program, then starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

echo "BrenvoConnect is built in ./build; the programs arrive with the next changes."
