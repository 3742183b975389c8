#!/bin/sh
# Runs inside the test VM, chrooted into the host's root: puts the
# simulated Vesk on the VM's buses and runs the real programs against it,
# over three paths:
#
#   uhid        vesk-uhid behind /dev/uhid; vesk-flash on hidapi-hidraw
#   usb-hidraw  vesk-gadget on dummy_hcd, through usbhid; vesk-flash on hidapi-hidraw
#   usb-libusb  vesk-gadget on dummy_hcd; vesk-flash built on hidapi-libusb
#
# Every case runs on every path (PATHS picks fewer); the window always runs
# on hidraw.  It only records what happened, in OUT; run-vm.sh judges it on
# the host.  The cases flash, crowd and cut are the ones every flasher runs
# (guest-lib.sh).  When the USB modules are missing, or vesk-gadget says the
# kernel cannot carry it, OUT/usb.skip says why and the USB paths are left out.
#
#   guest.sh OUT IMAGE VESK_UHID VESK_GADGET VESK_FLASH VESK_FLASH_LIBUSB VESK_UPDATER VESK_HID_LIST VESK_WATCH_PROBE [USB_MISSING]
set -eu
out=$1 image=$2 uhid=$3 gadget=$4 flash_hidraw=$5 flash_libusb=$6 updater=$7 hid_list=$8 probe=$9
usb_missing=${10:-}

export HOME="$out/home" TMPDIR="$out/tmp" XDG_RUNTIME_DIR="$out/xdg"
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Bounds that catch a hang, for TCG on two cores busy with other work.
FLASH_SEC=120    # about 7 s: two reboot waits of 2 s, 32 writes; searches may take 5 and 10 s more
LIST_SEC=60      # --list: well under a second
SEEN_SEC=60      # a unit is listed as soon as its hidraw node is there
UPDATER_SEC=60   # the window looks at the bus within a second or two

say() { echo "vm-guest: [$(cut -d' ' -f1 /proc/uptime)] $*"; }

# shellcheck source=tests/vm/guest-lib.sh
. "$(dirname "$0")/guest-lib.sh"

# use_path PATH: the device front and the vesk-flash of that path.
use_path() {
    path=$1
    case $path in
    uhid) dev=$uhid flash=$flash_hidraw ;;
    usb-hidraw) dev=$gadget flash=$flash_hidraw ;;
    usb-libusb) dev=$gadget flash=$flash_libusb ;;
    esac
    flasher=$flash
}
image_args=$image

# A gadget that finds the kernel unable to carry it (status 69) puts its
# reason into OUT/usb.skip.
dev_failed() {
    if [ "$dev" = "$gadget" ] && [ "$2" = 69 ]; then
        grep -m 1 "^vesk-gadget: " "$out/$1.dev.log" >"$out/usb.skip" || echo "vesk-gadget: status 69" >"$out/usb.skip"
    fi
}

# --- the cases of this guest; each runs on the path use_path chose ---

# The unit as the kernel and the real hidapi list it, and where sysfs hangs it.
case_enumerate() {
    n=$path.enumerate
    start_dev "$n" 1 VESK_SIM_MODE=app || return 0
    cat /sys/class/hidraw/hidraw*/device/uevent >"$out/$n.uevent" 2>&1 || true
    readlink -f /sys/class/hidraw/hidraw*/device >"$out/$n.sysfs" 2>&1 || true
    if [ "$flash" = "$flash_libusb" ]; then
        run_case "$n" "$LIST_SEC" "$flash" --list
    else
        run_case "$n" "$LIST_SEC" "$hid_list"
    fi
    stop_dev "$n"
}

# The bootloader refuses the verify, after taking every page.
case_verify() {
    n=$path.verify
    start_dev "$n" 1 VESK_SIM_MODE=bootloader VESK_SIM_FAULT=verify-fail VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    upgrade "$n"
    stop_dev "$n"
}

# Two units that report one serial: both are listed.  Over uhid they hang
# on no port, and --all refuses them both before anything is sent; over
# USB their ports tell them apart, and --all flashes both.
case_twins() {
    n=$path.twins
    start_dev "$n" 2 VESK_SIM_UNITS="app:SER-T;flash-out=$out/$n-a.dump,app:SER-T;flash-out=$out/$n-b.dump" || return 0
    run_case "$n-list" "$LIST_SEC" "$flash" --list
    upgrade "$n" --all
    stop_dev "$n"
}

# Two programs at once: while vesk-flash writes, the window starts; it must
# keep off the device, and the flash must come out whole.
case_programs() {
    n=$path.programs
    start_dev "$n" 1 VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/$n.dump" || return 0
    timeout "$FLASH_SEC" "$flash" "$image" >"$out/$n.out" 2>&1 </dev/null &
    flash_pid=$!
    wait_for "$FLASH_SEC" file_has "$out/$n.out" "Uploading Firmware" || say "$n: the flash did not start"
    QT_QPA_PLATFORM=offscreen stdbuf -oL -eL "$updater" >"$out/$n-window.out" 2>&1 </dev/null &
    window_pid=$!
    rc=0
    wait "$flash_pid" || rc=$?
    echo "$rc" >"$out/$n.rc"
    say "$n: vesk-flash exit status $rc with the window started during it"
    # Once the flash is over, the window may take the device; vesk-flash may not.
    wait_for "$UPDATER_SEC" file_has "$out/$n-window.out" "Vesk found" || true
    upgrade "$n-second"
    kill -TERM "$window_pid" 2>/dev/null || true
    wait "$window_pid" || true
    stop_dev "$n"
}

# The window finds the device; its console lines are flushed line by line
# because it is stopped by a signal.
case_updater() {
    n=$path.updater
    start_dev "$n" 1 VESK_SIM_MODE=app || return 0
    QT_QPA_PLATFORM=offscreen stdbuf -oL -eL "$updater" >"$out/$n.out" 2>&1 </dev/null &
    updater_pid=$!
    start=$(now)
    wait_for "$UPDATER_SEC" file_has "$out/$n.out" "Vesk found" || true
    kill -TERM "$updater_pid" 2>/dev/null || true
    wait "$updater_pid" || true
    say "$n: stopped after $(took "$start") s"
    sed "s/^/  $n| /" "$out/$n.out"
    stop_dev "$n"
}

# The bus watch hears a unit come and go.  The probe waits on it up to 10 s
# at a time, as long as the safety re-scan, so that only an event wakes it
# sooner; it lists the bus with the real hidapi each time it wakes.  Over
# uhid it runs where udevd cannot be seen (/run/udev hidden in a mount
# namespace of its own), so that it takes the kernel's events.
case_watch() {
    n=$path.watch
    if [ "$path" = uhid ] || [ ! -e /run/udev/control ]; then
        echo kernel >"$out/$n.source"
        mkdir -p /run/udev
        set -- unshare --mount sh -c 'mount -t tmpfs none /run/udev && exec "$0" "$@"' "$probe"
    else
        echo udev >"$out/$n.source"
        set -- "$probe"
    fi
    "$@" 60 10000 >"$out/$n.out" 2>&1 </dev/null &
    probe_pid=$!
    wait_for 20 grep -q "heard=first" "$out/$n.out" || say "$n: the probe did not start"
    if start_dev "$n" 1 VESK_SIM_MODE=app; then
        wait_for 20 grep -q "entries=1 " "$out/$n.out" || say "$n: the plug-in was not heard"
        stop_dev "$n"
        wait_for 20 sh -c "sed -n '/entries=1 /,\$p' '$out/$n.out' | grep -q 'entries=0 '" ||
            say "$n: the unit pulled out was not heard"
    fi
    kill -TERM "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" || true
    sed "s/^/  $n| /" "$out/$n.out"
}

# USB only: during the reboot wait the unit comes back on the other port,
# in its bootloader, with its serial.  The upgrade must not take it.
case_move() {
    n=$path.move
    dev_opts="--move 0"
    start_dev "$n" 1 VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/$n.dump" || {
        dev_opts=
        return 0
    }
    dev_opts=
    upgrade "$n"
    run_case "$n-list" "$LIST_SEC" "$flash" --list
    stop_dev "$n"
}

# USB only: another board in the port during the wait for the application.
# A starts in its bootloader at port 1-1 and is pulled out once the host
# has read its answer to the reboot into the new image; B, an application
# with another serial that the settings put at the same port, is bound to
# A's controller as soon as A is unbound.  B must get nothing, "done" least
# of all.
case_swap() {
    n=$path.swap
    start_dev "$n" 1 VESK_SIM_UNITS="bootloader:SW-A;location=1-1;reset-delay-ms=50;unplug-after-answer=reset;flash-out=$out/$n.dump,app:SW-B;location=1-1;after-ms=300" ||
        return 0
    upgrade "$n" --serial SW-A
    stop_dev "$n"
}

# USB on hidraw only, when the host could sign: a signed image is flashed
# and confirmed, and a copy changed after signing is refused before a
# single request.
case_signed() {
    keys=${image%/*}/signed
    [ -f "$keys/tampered.bin.minisig" ] || return 0
    n=$path.signed
    start_dev "$n" 1 VESK_SIM_UNITS="app:SG-A;reset-delay-ms=50;flash-out=$out/$n.dump" || return 0
    run_case "$n" "$FLASH_SEC" $flasher --key "$keys/maker.pub" "$keys/fw.bin"
    stop_dev "$n"
    n=$path.refused
    start_dev "$n" 1 VESK_SIM_UNITS="app:SG-B;reset-delay-ms=50;flash-out=$out/$n.dump" || return 0
    run_case "$n" "$FLASH_SEC" $flasher --key "$keys/maker.pub" "$keys/tampered.bin"
    stop_dev "$n"
}

# USB only: --all on three units, each on its own port.
case_three() {
    n=$path.three
    start_dev "$n" 3 VESK_SIM_UNITS="app:SER-1;flash-out=$out/$n-1.dump,app:SER-2;flash-out=$out/$n-2.dump,bootloader:SER-3;flash-out=$out/$n-3.dump" ||
        return 0
    upgrade "$n" --all
    stop_dev "$n"
}

# --- the paths ---

# udevd, as on any Linux system: libusb hears from it of devices that come
# and go, and without it a long-lived libusb context never sees them.
udevd=/lib/systemd/systemd-udevd
if [ -x "$udevd" ]; then
    "$udevd" --daemon 2>"$out/udevd.log"
    udevadm trigger --action=add 2>>"$out/udevd.log" || true
    udevadm settle --timeout=60 2>>"$out/udevd.log" || say "udev did not settle"
    say "udevd started"
else
    say "no udevd: libusb will not see devices that come after its start"
fi

if [ -n "$usb_missing" ]; then
    echo "$usb_missing" >"$out/usb.skip"
fi
for p in ${PATHS:-uhid usb-hidraw usb-libusb}; do
    use_path "$p"
    case $p in
    usb-*) [ ! -e "$out/usb.skip" ] || continue ;;
    esac
    say "== path $p"
    case_enumerate
    case $p in
    usb-*) [ ! -e "$out/usb.skip" ] || continue ;;
    esac
    case_flash "$p.flash"
    case_verify
    case_crowd "$p.crowd"
    case_twins
    case_programs
    case_cut "$p.cut"
    case $p in
    uhid | usb-hidraw)
        case_watch
        case_updater
        ;;
    esac
    case $p in
    usb-*)
        case_move
        case_swap
        case_three
        ;;
    esac
    [ "$p" != usb-hidraw ] || case_signed
done

[ ! -x "$udevd" ] || udevadm control --exit 2>/dev/null || true
dmesg >"$out/dmesg.txt" 2>&1 || true
touch "$out/guest.done"
say "done"
