#!/bin/sh
# Runs inside the wine VM, chrooted into the host's root: starts udevd,
# makes a wine prefix on tmpfs whose winebus reads hidraw, puts simulated
# units on the HID bus with vesk-uhid, and runs vesk-flash.exe against
# them, and the window (vesk-updater.exe) on an X server of its own, read
# with vesk-win-peek.  It only records what happened, in OUT;
# run-wine-vm.sh judges it on the host.  The cases flash, crowd and cut are
# the ones every flasher runs (../guest-lib.sh).  A set-up that fails is
# written to OUT/guest.failed.
#
#   guest.sh OUT IMAGE VESK_UHID VESK_FLASH_EXE CFGMGR32_DLL CASES [UPDATER_EXE HIDAPI_DLL PEEK_EXE]
#
# CASES is a comma-separated list of the cases to run; the case window
# needs the last three.
set -eu
out=$1 image=$2 uhid=$3 exe=$4 dll=$5 cases=$6
updater=${7:-} hidapi=${8:-} peek=${9:-}

# Bounds that catch a hang, for TCG on two cores busy with other work.
SEEN_SEC=120     # a new unit reaches wine through udev and winebus within seconds
LIST_SEC=180     # --list: about 5 s, 20 s on a busy machine
FLASH_SEC=300    # 4 KiB: about 25 s under wine, 65 s on a busy machine; the reboot searches may take 15 s more
PREFIX_SEC=600   # a fresh prefix: about 100 s, and as long again for the restart
PEEK_SEC=120     # one look at the window: a wine process's start, seconds under TCG
# wine's winebus holds every hidraw node open, so a unit that reboots
# right after answering always stays its whole linger (vesk-uhid's
# --linger-ms): long enough here for winebus to take the answer before the
# node goes, as a real device's answer is the host's before it drops off.
LINGER_MS=3000
# Where vesk-flash.exe runs from: a tmpfs (from the 9p share it crashes at start).
WIN_DIR='C:\vesk'
# The window's X server.
DISPLAY_NUMBER=7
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

# An X server for the window, before wine starts, so that wine's desktop
# is on it.
case ",$cases," in
*,window,*)
    Xvfb ":$DISPLAY_NUMBER" -screen 0 1024x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
    wait_for "$DEV_START_SEC" test -S "/tmp/.X11-unix/X$DISPLAY_NUMBER" || fail "Xvfb did not start"
    export DISPLAY=":$DISPLAY_NUMBER"
    ;;
esac

export WINEPREFIX=/tmp/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)

wine_down() {
    "$wineserver" -k || true
    timeout "$PREFIX_SEC" "$wineserver" -w || say "the wine server was still running after $PREFIX_SEC s"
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
# The window beside the real hidapi.dll it links, which needs the
# cfgmgr32.dll above as vesk-flash.exe does.
if [ -n "$updater" ]; then
    cp "$updater" "$win_dir/vesk-updater.exe"
    cp "$hidapi" "$win_dir/hidapi.dll"
    cp "$peek" "$win_dir/vesk-win-peek.exe"
fi
# hidapi's Windows backend loads cfgmgr32 by name: the one beside the program.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;cfgmgr32=n,b"
# --wait for every upgrade, as wine sees a new unit a moment after the kernel.
flasher="$wine $WIN_DIR\\vesk-flash.exe"
image_args="--wait=$SEEN_SEC C:\\image.bin"

# --- the units ------------------------------------------------------------------

dev=$uhid dev_opts="--linger-ms $LINGER_MS"

# --- the cases of this guest; each takes the name its records go under ---

# The unit as wine lists it.
case_list() {
    n=$1
    start_dev "$n" 1 VESK_SIM_MODE=app || return 0
    list_case "$n" VSIM00000001
    stop_dev "$n"
}

# The image under a folder and a name in Cyrillic, Latin and Han script.
case_unicode() {
    n=$1
    mkdir -p "$WINEPREFIX/drive_c/$UNICODE_DIR"
    cp "$image" "$WINEPREFIX/drive_c/$UNICODE_DIR/$UNICODE_FILE"
    start_dev "$n" 1 VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    # shellcheck disable=SC2086 # the flasher's words have no spaces
    run_case "$n" "$FLASH_SEC" $flasher --wait="$SEEN_SEC" "C:\\$UNICODE_DIR\\$UNICODE_FILE"
    stop_dev "$n"
}

# A signed image, checked with the maker's key given on the command line,
# then a copy changed after signing, which must be refused.
case_signed() {
    n=$1
    for f in maker.pub fw.bin fw.bin.minisig tampered.bin tampered.bin.minisig; do
        cp "${image%/*}/signed/$f" "$WINEPREFIX/drive_c/$f"
    done
    start_dev "$n" 1 VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    # shellcheck disable=SC2086 # the flasher's words have no spaces
    run_case "$n" "$FLASH_SEC" $flasher --key "C:\maker.pub" --wait="$SEEN_SEC" "C:\fw.bin"
    stop_dev "$n"
    start_dev "$n-refused" 1 VESK_SIM_MODE=app || return 0
    # shellcheck disable=SC2086 # the flasher's words have no spaces
    run_case "$n-refused" "$FLASH_SEC" $flasher --key "C:\maker.pub" --wait="$SEEN_SEC" "C:\tampered.bin"
    stop_dev "$n-refused"
}

# peeked NAME: the window's controls, read once, in OUT/NAME.out; true
# when its chooser lists both units with their versions and its title
# names the version of the unit it holds.  Read on the
# VM's tmpfs first: a write to the share costs the VM dearly while wine is busy.
peeked() {
    timeout "$PEEK_SEC" "$wine" "$WIN_DIR\\vesk-win-peek.exe" 5 >/tmp/peek.raw 2>&1 </dev/null || true
    sed 's/\r$//' /tmp/peek.raw >/tmp/peek.out
    saw="$(grep -c '^item ' /tmp/peek.out || true) items in the chooser; $(grep '^title ' /tmp/peek.out || true)"
    grep -q '^title Vesk One v1\.2\.3$' /tmp/peek.out &&
        grep -q '^item 1006 [0-9]* Application, SER-A, version 1\.2\.3$' /tmp/peek.out &&
        grep -q '^item 1006 [0-9]* Application, SER-B, version 2\.0\.0$' /tmp/peek.out
}

window_gone() { ! kill -0 "$window_pid" 2>/dev/null; }

# The window, on its own hidapi.dll (the real one) through winebus: two
# units, which it offers in its chooser, each with the version it asked.
case_window() {
    n=$1
    start_dev "$n" 2 VESK_SIM_UNITS="app:SER-A,app:SER-B;version=2.0.0" || return 0
    start=$(now)
    "$wine" "$WIN_DIR\\vesk-updater.exe" >/tmp/window.log 2>&1 </dev/null &
    window_pid=$!
    wait_for "$SEEN_SEC" peeked "$n" || true
    say "$n: the window read after $(took "$start") s"
    cp /tmp/peek.out "$out/$n.out"
    sed "s/^/  $n| /" "$out/$n.out"
    kill -TERM "$window_pid" 2>/dev/null || true
    wait_for "$DEV_START_SEC" window_gone || kill -KILL "$window_pid" 2>/dev/null || true
    wait "$window_pid" || true
    sed 's/\r$//' /tmp/window.log >"$out/$n-window.out"
    stop_dev "$n"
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
    "case_$c" "$c"
    wine_follows && continue
    say "$c: wine no longer follows the HID bus; it is started again and the case run once more"
    mkdir -p "$out/stalled"
    mv "$out/$c".* "$out/$c"-* "$out/stalled/" 2>/dev/null || true
    echo "$c" >>"$out/stalled/cases"
    wine_down
    wine_up
    "case_$c" "$c"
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
