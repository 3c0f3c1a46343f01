#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the hand-held.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
./build/bin/plover-board-demo
