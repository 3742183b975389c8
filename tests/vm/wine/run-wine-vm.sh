#!/bin/sh
# vesk-flash.exe, the Windows build, against the simulated Vesk through
# wine's HID stack: boots Debian's own kernel under qemu (TCG) as the VM
# test does, puts simulated units on its HID bus with vesk-uhid, and runs
# vesk-flash.exe under wine, whose HID bus driver (winebus) reads their
# hidraw nodes through udev.  So hidapi's Windows backend, the UTF-16
# paths, the LockFileEx lock and the reboot waits on Windows' clock meet a
# device that re-enumerates as a real one does.  Given the window too, it
# starts vesk-updater.exe, the real hidapi.dll beside it, on an X server in
# the VM, and reads with vesk-win-peek that it offers the units.
#
#   run-wine-vm.sh VESK_FLASH_EXE CFGMGR32_DLL WORK_DIR [VESK_UPDATER_EXE HIDAPI_DLL PEEK_EXE]
#
# CFGMGR32_DLL is the test's own cfgmgr32 (cfgmgr32.c), for what wine 8.0
# lacks; it goes beside the program in the VM only.  vesk-uhid is built
# here for Linux, into WORK_DIR/native.  The guest runs chrooted into this
# machine's root, shared read-only; wine's prefix lives on a tmpfs in the
# VM.  Results come back through a writable share: WORK_DIR/run, kept for
# inspection.
#
# VESK_WINE_CASES picks cases (list flash crowd cut unicode signed window), for a quicker look.
#
# Exit status: 0 every case passed, 1 a case failed, 77 skipped (wine or
# qemu is missing, or the program was not built with MinGW).
set -eu

IMAGE_PAGES=32 # 4 KiB
JOBS=${JOBS:-2}
VM_NAME=vm-wine
VM_QEMU_SEC=1200 # boot to power-off: 3 to 6 minutes on two idle cores; the bound catches a hang
VM_SMP=2
VM_MEMORY_MB=3072 # a fresh wine prefix takes about 700 MB of tmpfs
VM_USB=0
vm_lib=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/vm/vm.sh
. "$vm_lib/vm.sh"
# Skipped only for want of wine, MinGW or qemu: a kernel that cannot be had is a failure.
vm_no_kernel() { die "$@"; }

[ $# -eq 3 ] || [ $# -eq 6 ] ||
    die "usage: run-wine-vm.sh VESK_FLASH_EXE CFGMGR32_DLL WORK_DIR [VESK_UPDATER_EXE HIDAPI_DLL PEEK_EXE]"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
for f in "$1" "$2" ${4:+"$4" "$5" "$6"}; do
    [ -f "$f" ] || die "$f is missing"
done
exe=$(readlink -f "$1") dll=$(readlink -f "$2")
window_files=
if [ $# -eq 6 ]; then
    window_files="$(readlink -f "$4") $(readlink -f "$5") $(readlink -f "$6")"
fi
mkdir -p "$3"
work=$(cd "$3" && pwd)

# shellcheck disable=SC2086 # window_files is a list of paths
vm_paths_carried die "$exe" "$dll" "$work" "$here" $window_files

# --- what the host needs -----------------------------------------------------

vm_host_checks
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || skip "wine is not installed (packages wine64 and wine)"
case "$(od -An -c -N2 "$exe" | tr -d ' ')" in
MZ) ;;
*) skip "$exe is no Windows program: the MinGW toolchain built nothing" ;;
esac
[ -x /lib/systemd/systemd-udevd ] || die "no systemd-udevd (package udev): wine hears of new devices from it"

# --- vesk-uhid, built for this machine -----------------------------------------

native=$work/native
say "building vesk-uhid for Linux in $native"
{
    [ -f "$native/CMakeCache.txt" ] ||
        cmake -S "$src" -B "$native" -DBUILD_TESTING=OFF -DVESK_BUILD_APP=OFF -DVESK_BUILD_SIM=ON
    cmake --build "$native" -j"$JOBS" --target vesk-uhid
} >"$work/native.log" 2>&1 || {
    tail -n 40 "$work/native.log"
    die "vesk-uhid could not be built (see $work/native.log)"
}
uhid=$native/sim/uhid/vesk-uhid

vm_kernel

# --- the run ---------------------------------------------------------------------

default_cases="list flash crowd cut unicode signed"
[ -z "$window_files" ] || default_cases="$default_cases window"
cases=${VESK_WINE_CASES:-$default_cases}
case "$cases" in
*[!a-z\ ]*) die "VESK_WINE_CASES holds something that is not a case name" ;;
esac
case " $cases " in
*" window "*) [ -n "$window_files" ] || die "the case window needs the window's files" ;;
esac

run=$work/run
rm -rf "$run"
mkdir -p "$run"
image=$run/image.bin
sh "$src/scripts/make-sample.sh" "$image" "$IMAGE_PAGES"
# A maker's key, a signed copy of the image (the version the simulated
# application reports) and a copy with one byte changed under the same
# signature, beside the image for the guest.
if command -v minisign >/dev/null 2>&1; then
    mkdir -p "$run/signed"
    cp "$image" "$run/signed/fw.bin"
    minisign -G -W -p "$run/signed/maker.pub" -s "$run/signed/maker.key" >/dev/null &&
        minisign -S -s "$run/signed/maker.key" -m "$run/signed/fw.bin" -t 'product=vesk version=1.2.3' >/dev/null ||
        die "minisign could not sign the image"
    cp "$run/signed/fw.bin" "$run/signed/tampered.bin"
    printf '\001' | dd of="$run/signed/tampered.bin" bs=1 seek=100 conv=notrunc 2>/dev/null
    cp "$run/signed/fw.bin.minisig" "$run/signed/tampered.bin.minisig"
else
    cases=$(echo "$cases" | sed 's/ *signed//')
    say "no minisign: the signed case is left out"
fi
case " $cases " in
*" window "*)
    command -v Xvfb >/dev/null 2>&1 || {
        cases=$(echo "$cases" | sed 's/ *window//')
        say "no Xvfb (package xvfb): the window's case is left out"
    }
    ;;
esac
say "booting the VM (TCG); console in $run/console.log"
started=$(date +%s)
vm_start "$run" "$here/guest.sh" "$run/out $image $uhid $exe $dll $(echo "$cases" | tr ' ' ,) $window_files"
vm_wait
say "the VM ran $(($(date +%s) - started)) s"
vm_finished "$run" wine

out=$run/out
[ ! -f "$out/guest.failed" ] || die "the guest could not set up: $(cat "$out/guest.failed")"

# --- verdicts -------------------------------------------------------------------

program=vesk-flash.exe
# No USB location under wine, and a device interface path.
at=- at2=- entry=".*"

judge_list() {
    n=$1 problem=""
    [ "$(rc_of "$n")" = 0 ] || problem="$program --list exit status $(rc_of "$n"), expected 0"
    has "$n" "^application  VSIM00000001  *$at  .*  1\.2\.3$" || problem="${problem:-the unit is not listed with its serial, location and version}"
    verdict "$n" "--list shows the unit, through winebus, hidapi's Windows backend and the test's cfgmgr32" "$problem"
}

judge_unicode() {
    upgraded "$1"
    has "$n" 'C:\\Прошивка ü\\固件 é\.bin' || problem="${problem:-the path is not shown as given}"
    verdict "$n" "an image whose path has non-ASCII characters" "$problem"
}

judge_signed() {
    n=$1 problem=""
    [ "$(rc_of "$n")" = 0 ] || problem="$program exit status $(rc_of "$n"), expected 0"
    has "$n" "signed, version 1\.2\.3 (key " || problem="${problem:-the first line does not name the signer}"
    holds_image "$n" || problem="${problem:-the unit does not hold the signed image}"
    [ "$(rc_of "$n-refused")" = 65 ] || problem="${problem:-the changed copy: exit status $(rc_of "$n-refused"), expected 65}"
    ! logged "$n-refused" "vesk-sim: unit 0 " || problem="${problem:-a request reached the Vesk for the changed copy}"
    verdict "$n" "a signed image is verified and flashed, and a copy changed after signing refused before any request" "$problem"
}

judge_window() {
    n=$1 problem=""
    has "$n" "^title " || problem="vesk-win-peek found no window: $(cat "$out/$n.out" 2>/dev/null)"
    has "$n" '^title Vesk One v1\.2\.3$' || problem="${problem:-the window's title does not name the version of the unit it holds}"
    has "$n" '^item 1006 [0-9]* Application, SER-A, version 1\.2\.3$' ||
        problem="${problem:-the window's chooser does not offer SER-A with its version}"
    has "$n" '^item 1006 [0-9]* Application, SER-B, version 2\.0\.0$' ||
        problem="${problem:-the window's chooser does not offer SER-B with its version}"
    [ -z "$problem" ] || sed "s/^/  $n-window> /" "$out/$n-window.out" 2>/dev/null | tail -n 40
    verdict "$n" "the window holds a unit and offers both, through winebus and the real hidapi.dll beside it" "$problem"
}

for c in $cases; do
    "judge_$c" "$c"
done

if [ -f "$out/stalled/cases" ]; then
    while read -r c; do
        say "note: $c: wine stopped following the HID bus during its first run, which was run again in a fresh wine (the first run's records: $out/stalled)"
    done <"$out/stalled/cases"
fi
for f in "$out"/*.dev.rc; do
    [ "$(cat "$f")" = 0 ] || say "note: $(basename "$f" .dev.rc): vesk-uhid's exit status $(cat "$f")"
done
say "$passed of $((passed + failed)) cases passed"
[ "$failed" -eq 0 ]
