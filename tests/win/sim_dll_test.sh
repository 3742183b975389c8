#!/bin/sh
# The simulator's hidapi.dll in place of the real one: a program linked
# against hidapi.dll (as the window is) lists what the DLL beside it
# gives, wine's own HID devices or the simulated units; and the
# units' flash-out files land at a Windows path and at a Unix path alike.
#
# The real one needs of cfgmgr32 what wine 8.0 lacks: the VM test's
# stand-in (tests/vm/wine/cfgmgr32.c) goes beside it.
#
# usage: sim_dll_test.sh WINE HID_LIST_EXE REAL_HIDAPI_DLL CFGMGR32_DLL SIM_HIDAPI_DLL OUTDIR
set -eu
wine=$1 list=$2 real=$3 cfgmgr32=$4 sim=$5 out=$6

fail() {
    echo "FAIL: $*"
    exit 1
}

rm -rf "$out"
mkdir -p "$out/real" "$out/sim"
out=$(cd "$out" && pwd)
# A folder each: the program, and the DLL it is to load beside it.
cp "$list" "$out/real/list.exe"
cp "$real" "$out/real/hidapi.dll"
cp "$cfgmgr32" "$out/real/cfgmgr32.dll"
cp "$list" "$out/sim/list.exe"
cp "$sim" "$out/sim/hidapi.dll"

WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};cfgmgr32=n,b" timeout 120 "$wine" "$out/real/list.exe" >"$out/real.txt" 2>&1 || fail "with the real hidapi.dll: $(cat "$out/real.txt")"
grep -q '^[0-9]* interface(s)' "$out/real.txt" && ! grep -q '^20a0:' "$out/real.txt" ||
    fail "the real hidapi.dll does not list wine's own HID devices alone: $(cat "$out/real.txt")"
echo "PASS: the real hidapi.dll loads beside the program and lists wine's own HID devices"

win_out="Z:$(echo "$out/win.bin" | tr / '\\')"
VESK_SIM_FLASH_OUT="$out/unix.bin" VESK_SIM_UNITS="app,bootloader:SER-B;flash-out=$win_out" \
    timeout 120 "$wine" "$out/sim/list.exe" >"$out/sim.txt" 2>&1 || fail "with the simulator's hidapi.dll: $(cat "$out/sim.txt")"
grep -q '^20a0:0008 .*serial="VSIM00000001"' "$out/sim.txt" &&
    grep -q '^20a0:0007 .*serial="SER-B"' "$out/sim.txt" &&
    grep -q '^2 interface(s)' "$out/sim.txt" || fail "the simulator's hidapi.dll does not list its two units: $(cat "$out/sim.txt")"
echo "PASS: the simulator's hidapi.dll stands in for the real one"

[ -f "$out/unix.bin" ] || fail "no flash-out file at the Unix path $out/unix.bin"
[ -f "$out/win.bin" ] || fail "no flash-out file at the Windows path $win_out"
printf "PASS: flash-out files at a Unix path and at a Windows path (%s)\n" "$win_out"
