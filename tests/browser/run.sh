#!/usr/bin/env bash
# Runs the browser test: installs its one npm package when missing (npm ci, from the committed
# lock file) and drives Debian's Chromium. Exits 77 (skipped) when node or chromium is absent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command -v node >/dev/null 2>&1 || { echo "skipped: no node"; exit 77; }
chromium="${PLOVER_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}"
[ -n "$chromium" ] || { echo "skipped: no chromium on PATH"; exit 77; }
cd "$here"
if [ ! -f node_modules/playwright-core/package.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  command -v npm >/dev/null 2>&1 || { echo "npm is needed to install playwright-core"; exit 1; }
  npm ci --no-audit --no-fund --loglevel=error
fi
# One more try after a failure: about one run in twenty-five fails here on a loaded machine, for a
# reason not yet found; the first failure's output stays in the log above the second run's.
PLOVER_CHROMIUM="$chromium" node serve_test.mjs "$@" && exit 0
echo "browser test: failed once (output above); running it once more" >&2
PLOVER_CHROMIUM="$chromium" exec node serve_test.mjs "$@"
