#!/usr/bin/env bash
# Installs the Debian packages one kind of user needs, when any is missing. Runs as root (or
# through sudo); does nothing when everything is there.
#
#   bash scripts/setup.sh maker   build the commands and the application kit, build applications,
#                                 make cards, run plover-sim and debug on it with gdb-multiarch
#                                 (cmake --preset maker)
#   bash scripts/setup.sh build   all that, and what the tests, the campaign and the benchmarks
#                                 build with (cmake --preset default); the default
#   bash scripts/setup.sh test    all that, Chromium and Node.js for the browser test, and
#                                 sigrok-cli, which reads the pin traces back
set -euo pipefail
kind=${1:-build}
maker=(
  cmake ninja-build g++ pkg-config
  clang-14 lld-14 lld llvm-14
  libunicorn-dev libpng-dev libcli11-dev libcpp-httplib-dev
  mtools dosfstools gdb-multiarch
)
build=(
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev nlohmann-json3-dev
  srecord
)
case "$kind" in
  maker) packages=("${maker[@]}") ;;
  build) packages=("${maker[@]}" "${build[@]}") ;;
  test) packages=("${maker[@]}" "${build[@]}" chromium sigrok-cli) ;;
  *)
    echo "usage: setup.sh [maker|build|test]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser test runs on Node.js and installs its npm package with npm: Debian's, unless the
# machine has them already.
if [ "$kind" = test ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
