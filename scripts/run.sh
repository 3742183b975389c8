#!/bin/sh
# Builds the updater and runs its main job on the simulated Vesk: with a
# display, the real vesk-updater window with the simulator preloaded and a
# sample image to pick; without one, the same flash done headless.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh run >/dev/null

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no display; flashing the sample image headless with vesk-flash"
    exec sh scripts/demo-flash.sh
fi

out=$PWD/build/demo
mkdir -p "$out"
sh scripts/make-sample.sh "$out/sample.bin"
echo "run: the simulated Vesk is attached; press \"Load File\", pick $out/sample.bin, then \"Upgrade\""
cd "$out"
LD_PRELOAD="$OLDPWD/build/sim/libvesk-sim.so" VESK_SIM_MODE=app VESK_SIM_VERSION=1.0.0 \
VESK_SIM_FLASH_OUT="$out/flash.bin" exec "$OLDPWD/build/app/vesk-updater"
