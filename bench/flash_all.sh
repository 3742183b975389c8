#!/bin/sh
# vesk-flash --all against the preloaded simulated bus, at 1 ms per report:
# one unit, then four side by side.  The waits and the wire time of the
# units overlap, so four should take little longer than one.  Prints the
# wall and CPU time of each run and the ratio of the two wall times.
#
#   sh bench/flash_all.sh VESK_FLASH PRELOAD_LIB
set -eu

if [ $# -lt 2 ]; then
    echo "usage: sh bench/flash_all.sh VESK_FLASH PRELOAD_LIB" >&2
    exit 64
fi
flash=$1
preload=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
head -c $((384 * 128)) /dev/urandom >"$work/image.bin" # the default App area, 48 KiB

# timed LABEL UNITS: one run, its figures in $work/LABEL.
timed() {
    LD_PRELOAD=$preload VESK_SIM_WIRE_DELAY_US=1000 VESK_SIM_UNITS=$2 \
        /usr/bin/time -o "$work/$1" -f "%e %U %S" "$flash" -q --all "$work/image.bin" >/dev/null 2>"$work/err" || {
        echo "flash_all.sh: vesk-flash failed:" >&2
        cat "$work/err" >&2
        exit 70
    }
    awk -v label="$1" '{ printf "%s: wall %.2f s, CPU %.2f s (%.1f %% of wall)\n", label, $1, $2 + $3,
        ($2 + $3) / $1 * 100 }' "$work/$1"
}

timed "1 unit" "app:A"
timed "4 units" "app:A,app:B,bootloader:C,app:D"
paste "$work/1 unit" "$work/4 units" | awk '{ printf "4 units / 1 unit: %.2f\n", $4 / $1 }'
