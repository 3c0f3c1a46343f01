#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the hand-held: the real bootloader image on
# the MIPS emulator loads the demo application from a card, programs it and starts it; a second
# run, with the flash the first one left and no card, boots the demo straight away. Screenshots,
# a contact sheet of every screen and the reports land in plover-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
bash scripts/build.sh
out=plover-out
rm -rf "$out" && mkdir -p "$out/card"
cp build/firmware/DEMO.HEX "$out/card/"
echo "== First run: card with DEMO.HEX inserted, button 1 held at power-on"
./build/bin/plover-sim --cpu mips --card-dir "$out/card" --flash "$out/flash.bin" --out "$out/load" app/demo.scenario
echo
echo "== Second run: the saved flash, no card"
./build/bin/plover-sim --cpu mips --flash "$out/flash.bin" --out "$out/boot" \
  -e 'expect-text "Press for" within 1s; expect-app-started within 3s; expect-text "Demo application" within 2s; wait 300ms; screenshot demo.png'
echo
echo "Screenshots: $out/load/screens.png (every screen of the first run), $out/load/demo.png, $out/boot/demo.png"
