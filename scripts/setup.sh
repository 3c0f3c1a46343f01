#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need, when any is
# missing. Runs as root (or through sudo); does nothing when everything is there.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  clang-14 lld-14 llvm-14 libclang-rt-14-dev
  libunicorn-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libcpp-httplib-dev
  mtools dosfstools srecord nlohmann-json3-dev
  chromium
  gdb-multiarch sigrok-cli
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser test runs on Node.js and installs its npm package with npm: Debian's, unless the
# machine has them already.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
