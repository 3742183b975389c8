#!/bin/sh
# Runs inside the wine VM, chrooted into the host's root: starts udevd,
# makes a wine prefix on tmpfs whose winebus reads hidraw, puts simulated
# units on the HID bus with vesk-uhid, and runs vesk-flash.exe against
# them.  It only records what happened, in OUT; run-wine-vm.sh judges it on
# the host.  A set-up that fails is written to OUT/guest.failed.
#
#   guest.sh OUT IMAGE VESK_UHID VESK_FLASH_EXE CFGMGR32_DLL CASES [USB_MISSING]
#
# CASES is a comma-separated list of the cases to run.
set -eu
out=$1 image=$2 uhid=$3 exe=$4 dll=$5 cases=$6

SEEN_SEC=60      # a new unit reaches wine through udev and winebus
LIST_SEC=90      # --list: about 5 s
FLASH_SEC=180    # 4 KiB: about 25 s under wine; the reboot searches may take 15 s more
PREFIX_SEC=300   # a fresh prefix: about 100 s, and as long again for the restart
# wine's winebus holds every hidraw node open, so a unit that reboots
# right after answering always stays its whole linger (vesk-uhid's
# --linger-ms): long enough here for winebus to take the answer before the
# node goes, as a real device's answer is the host's before it drops off.
LINGER_MS=3000
CUT_REPORTS=39   # about half way through the 4 KiB image's page writes
# Where vesk-flash.exe runs from: a tmpfs (from the 9p share it crashes at start).
WIN_DIR='C:\vesk'
# A folder and a file name with non-ASCII text, in three scripts.
UNICODE_DIR='Прошивка ü'
UNICODE_FILE='固件 é.bin'

say() { echo "vm-wine-guest: $*"; }
fail() {
    cp /tmp/services.log "$out/services.log" 2>/dev/null || true
    echo "$*" >"$out/guest.failed"
    say "set-up failed: $*"
    touch "$out/guest.done"
    exit 1
}

# shellcheck source=tests/vm/guest-lib.sh
. "$(dirname "$0")/../guest-lib.sh"

# --- what wine needs: writable places, udev, a prefix --------------------------

say "started $(now) s after boot"

# The host's root is read-only here; these are the VM's own (init.sh made /run).
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/xdg LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# wine hears of a new hidraw node only through udev's events.
/lib/systemd/systemd-udevd --daemon >"$out/udevd.log" 2>&1 || fail "systemd-udevd did not start"
wait_for "$DEV_START_SEC" test -S /run/udev/control || fail "systemd-udevd made no control socket"

export WINEPREFIX=/tmp/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)

wine_down() {
    "$wineserver" -k || true
    "$wineserver" -w
}

start=$(now)
timeout "$PREFIX_SEC" "$wine" wineboot --init >"$out/wineboot.log" 2>&1 || fail "wineboot --init failed"
# winebus tries SDL first, and with no libSDL2 it still says it started, so
# its hidraw bus never would: SDL is turned off.
"$wine" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "Enable SDL" /t REG_DWORD /d 0 /f \
    >>"$out/wineboot.log" 2>&1 || fail "the winebus setting could not be made"
wine_down
say "wine prefix made in $(took "$start") s, $(du -sm "$WINEPREFIX" | cut -f1) MB"

# One server for all the cases (unless it stops, below), so that winebus
# keeps following udev between them.  The services start here, with a log of their own (errors, and
# winebus's warnings), rather than in the first case's output.  The log is
# kept on tmpfs until the end: a write to the share costs the VM dearly
# while wine is busy.
wine_up() {
    start=$(now)
    "$wineserver" -p || fail "the wine server did not start"
    WINEDEBUG=-all,err+all,warn+hid timeout "$PREFIX_SEC" "$wine" wineboot >>/tmp/services.log 2>&1 ||
        fail "wine did not start again"
    say "wine started, winebus on hidraw, in $(took "$start") s"
}

wine_up

win_dir=$WINEPREFIX/drive_c/vesk
mkdir -p "$win_dir"
cp "$exe" "$win_dir/vesk-flash.exe"
cp "$dll" "$win_dir/cfgmgr32.dll"
cp "$image" "$WINEPREFIX/drive_c/image.bin"
# hidapi's Windows backend loads cfgmgr32 by name: the one beside the program.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;cfgmgr32=n,b"

# --- the units ------------------------------------------------------------------

dev=$uhid dev_opts="--linger-ms $LINGER_MS"

# record NAME RC START: the output of a run ended with RC, kept.
record() {
    tr -d '\r' <"$out/$1.raw" >"$out/$1.out"
    rm -f "$out/$1.raw"
    echo "$2" >"$out/$1.rc"
    say "$1: exit status $2 after $(took "$3") s"
    sed "s/^/  $1| /" "$out/$1.out"
}

# run_case NAME SECONDS ARGS...: vesk-flash.exe ARGS, recorded as NAME.
run_case() {
    name=$1 limit=$2
    shift 2
    start=$(now)
    rc=0
    timeout "$limit" "$wine" "$WIN_DIR\\vesk-flash.exe" "$@" >"$out/$name.raw" 2>&1 </dev/null || rc=$?
    record "$name" "$rc" "$start"
}

# lists NAME SERIAL...: the --list recorded as NAME shows every SERIAL.
lists() {
    list=$1
    shift
    for s in "$@"; do
        grep -q "^application  $s " "$out/$list.out" || return 1
    done
}

# list_case NAME SERIAL...: --list until wine shows every SERIAL, within
# SEEN_SEC: winebus hears of a new unit a moment after the kernel made it.
list_case() {
    read_uptime
    seen_by=$((up + SEEN_SEC))
    while :; do
        run_case "$1" "$LIST_SEC" --list
        ! lists "$@" || break
        read_uptime
        [ "$up" -lt "$seen_by" ] || break
        sleep 1
    done
}

# --- the cases ---

# The unit as wine lists it.
case_list() {
    n=list
    start_dev $n 1 VESK_SIM_MODE=app || return 0
    list_case $n VSIM00000001
    stop_dev $n
}

# A whole upgrade: application, reboot, bootloader, writes, verify, reboot,
# application.  --wait, as wine sees a new unit a moment after the kernel.
case_flash() {
    n=flash
    start_dev $n 1 VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    run_case $n "$FLASH_SEC" --wait="$SEEN_SEC" 'C:\image.bin'
    stop_dev $n
}

# Two units: --list shows both, and --serial flashes one of them while the
# other receives nothing.
case_crowd() {
    n=crowd
    start_dev $n 2 VESK_SIM_UNITS="app:SER-A;flash-out=$out/$n-a.dump,app:SER-B;flash-out=$out/$n-b.dump;version=2.0.0" ||
        return 0
    list_case $n-list SER-A SER-B
    run_case $n "$FLASH_SEC" --serial SER-A 'C:\image.bin'
    stop_dev $n
}

# The unit drops off the bus in the middle of the page writes (a drop
# fault after its CUT_REPORTS-th written report): the run fails.  Plugged
# back in (SIGUSR2 to vesk-uhid), it starts its bootloader, and a second
# run completes the upgrade.
case_cut() {
    n="cut"
    start_dev $n 1 VESK_SIM_MODE=app VESK_SIM_FAULT=drop:$CUT_REPORTS VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    run_case $n "$FLASH_SEC" --wait="$SEEN_SEC" 'C:\image.bin'
    wait_for "$DEV_START_SEC" hidraw_absent || say "$n: a hidraw node outlived the drop"
    kill -USR2 "$dev_pid" || say "$n: vesk-uhid is gone"
    wait_for "$DEV_START_SEC" hidraw_count_is 1 || say "$n: the unit did not come back"
    run_case $n-again "$FLASH_SEC" --wait="$SEEN_SEC" 'C:\image.bin'
    stop_dev $n
}

# The image under a folder and a name in Cyrillic, Latin and Han script.
case_unicode() {
    n=unicode
    mkdir -p "$WINEPREFIX/drive_c/$UNICODE_DIR"
    cp "$image" "$WINEPREFIX/drive_c/$UNICODE_DIR/$UNICODE_FILE"
    start_dev $n 1 VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    run_case $n "$FLASH_SEC" --wait="$SEEN_SEC" "C:\\$UNICODE_DIR\\$UNICODE_FILE"
    stop_dev $n
}

# Whether wine still hears of a unit plugged in now.  Once in a few dozen
# runs wine 8.0's HID stack stops for good in the middle of a case (a
# device leaving while another is busy, it seems): no report reaches
# wine's programs any more, and no new device either.
wine_follows() {
    start_dev probe 1 VESK_SIM_UNITS="app:PROBE" || return 1
    list_case probe PROBE
    stop_dev probe
    lists probe PROBE
}

# A case during which wine stopped is run once more in a fresh wine; its
# first records go to OUT/stalled, and the host says so.  A case that
# fails while wine still follows the bus stands as it is.
for c in $(echo "$cases" | tr , ' '); do
    "case_$c"
    wine_follows && continue
    say "$c: wine no longer follows the HID bus; it is started again and the case run once more"
    mkdir -p "$out/stalled"
    mv "$out/$c".* "$out/$c"-* "$out/stalled/" 2>/dev/null || true
    echo "$c" >>"$out/stalled/cases"
    wine_down
    wine_up
    "case_$c"
    wine_follows || {
        wine_down
        wine_up
    }
done

wine_down
cp /tmp/services.log "$out/services.log"
dmesg >"$out/dmesg.txt" 2>&1 || true
touch "$out/guest.done"
say "done"
