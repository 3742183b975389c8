#!/bin/sh
# CPU share of a whole vesk-flash run: the real binary flashes a 112 KiB
# image into the preloaded simulated Vesk, which starts in its application,
# so the run takes both reboots, every drain and every search in real time.
# Prints wall time, user and system CPU, and CPU as a share of wall time.
#
#   sh bench/flash_cpu.sh VESK_FLASH PRELOAD_LIB [RUNS]
set -eu

if [ $# -lt 2 ]; then
    echo "usage: sh bench/flash_cpu.sh VESK_FLASH PRELOAD_LIB [RUNS]" >&2
    exit 64
fi
flash=$1
preload=$2
runs=${3:-3}
if [ ! -x /usr/bin/time ]; then
    echo "flash_cpu.sh: /usr/bin/time not found (scripts/setup.sh installs it)" >&2
    exit 69
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
pages=896 # 112 KiB of 128-byte pages
head -c $((pages * 128)) /dev/urandom >"$work/image.bin"

i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    LD_PRELOAD=$preload VESK_SIM_MODE=app VESK_SIM_GEOMETRY=1024,131072,64,114688 \
        VESK_SIM_FLASH_OUT="$work/flash.bin" \
        /usr/bin/time -o "$work/time" -f "%e %U %S" "$flash" "$work/image.bin" >/dev/null 2>"$work/err" || {
        echo "flash_cpu.sh: vesk-flash failed:" >&2
        cat "$work/err" >&2
        exit 70
    }
    cmp -s "$work/image.bin" "$work/flash.bin" || {
        echo "flash_cpu.sh: the simulated flash does not hold the image" >&2
        exit 70
    }
    awk -v run="$i" '{ printf "run %d: wall %.2f s, user %.2f s, system %.2f s, CPU %.1f %% of wall\n",
        run, $1, $2, $3, ($2 + $3) / $1 * 100 }' "$work/time"
done
