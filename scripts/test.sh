#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test; then the mips backend's own
# tests once more on Unicorn's public API alone (no fast path into its internals), with the
# images just built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
[ -f build-unicorn-api/build.ninja ] || cmake --preset unicorn-api >/dev/null
cmake --build --preset unicorn-api -j "$(nproc)"
build-unicorn-api/bin/plover_mips_tests --gtest_brief=1
