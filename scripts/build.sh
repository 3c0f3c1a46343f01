#!/usr/bin/env bash
# Configures (once) and builds both sides: host tools and tests, and the firmware image.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || cmake --preset default >/dev/null
cmake --build build -j "$(nproc)"
