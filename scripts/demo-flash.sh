#!/bin/sh
# Flashes a generated sample image into the simulated Vesk with the real
# vesk-flash binary (no display needed) and checks that the simulated
# flash now holds the image.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh run >/dev/null
out=build/demo
rm -rf "$out" && mkdir -p "$out"
sh scripts/make-sample.sh "$out/sample.bin"

LD_PRELOAD="$PWD/build/sim/libvesk-sim.so" VESK_SIM_MODE=app VESK_SIM_VERSION=1.0.0 \
VESK_SIM_FLASH_OUT="$out/flash.bin" build/flash/vesk-flash "$out/sample.bin"

if cmp -s "$out/sample.bin" "$out/flash.bin"; then
    echo "demo: the simulated flash holds the image ($(wc -c <"$out/sample.bin") bytes, $out/flash.bin)"
else
    echo "demo: the simulated flash differs from the image" >&2
    exit 1
fi
