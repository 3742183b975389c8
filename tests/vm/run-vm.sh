#!/bin/sh
# The simulated Vesk through the real Linux HID and USB stacks: boots
# Debian's own kernel under qemu (TCG, no KVM needed; see vm.sh), puts the
# device on the VM's buses, and runs the real vesk-flash, vesk-updater and
# vesk-hid-list against it, then judges what the guests recorded.  Every
# case runs over three paths, each in a VM of its own, side by side:
#
#   uhid        vesk-uhid behind /dev/uhid; vesk-flash on hidapi-hidraw
#   usb-hidraw  vesk-gadget on dummy_hcd, through usbhid; vesk-flash on hidapi-hidraw
#   usb-libusb  vesk-gadget on dummy_hcd; vesk-flash built on hidapi-libusb
#
#   run-vm.sh VESK_UHID VESK_GADGET VESK_FLASH VESK_FLASH_LIBUSB VESK_UPDATER VESK_HID_LIST VESK_WATCH_PROBE WORK_DIR
#
# Each VM's console and records stay in WORK_DIR/run/PATH for inspection.
# VESK_VM_PATHS picks fewer paths, for a quicker look.
#
# Exit status: 0 every case passed, 1 a case failed, 77 skipped (no qemu,
# no kernel package to be had, no uhid in the guest; or the uhid cases
# passed and the USB ones could not run, for the reason it says).
set -eu

IMAGE_PAGES=96
vm_lib=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/vm/vm.sh
. "$vm_lib/vm.sh"

[ $# -eq 8 ] ||
    die "usage: run-vm.sh VESK_UHID VESK_GADGET VESK_FLASH VESK_FLASH_LIBUSB VESK_UPDATER VESK_HID_LIST VESK_WATCH_PROBE WORK_DIR"
src=$(cd "$vm_lib/../.." && pwd)
for f in "$1" "$2" "$3" "$4" "$5" "$6" "$7"; do
    [ -x "$f" ] || die "$f is not an executable"
done
uhid=$(readlink -f "$1") gadget=$(readlink -f "$2") flash=$(readlink -f "$3") flash_libusb=$(readlink -f "$4")
updater=$(readlink -f "$5") hid_list=$(readlink -f "$6") probe=$(readlink -f "$7")
mkdir -p "$8"
work=$(cd "$8" && pwd)

vm_paths_carried skip "$uhid" "$gadget" "$flash" "$flash_libusb" "$updater" "$hid_list" "$probe" "$work" "$vm_lib"

vm_host_checks
vm_kernel

run=$work/run
rm -rf "$run"
mkdir -p "$run"
image=$run/image.bin
sh "$src/scripts/make-sample.sh" "$image" "$IMAGE_PAGES"
# A maker's key and a signed copy of the image (the version the simulated
# application reports), and a copy with one byte changed under the same
# signature: the guest finds them beside the image.
signed=
if command -v minisign >/dev/null 2>&1; then
    mkdir -p "$run/signed"
    cp "$image" "$run/signed/fw.bin"
    minisign -G -W -p "$run/signed/maker.pub" -s "$run/signed/maker.key" >/dev/null &&
        minisign -S -s "$run/signed/maker.key" -m "$run/signed/fw.bin" -t 'product=vesk version=1.2.3' >/dev/null &&
        signed=1
    cp "$run/signed/fw.bin" "$run/signed/tampered.bin"
    printf '\001' | dd of="$run/signed/tampered.bin" bs=1 seek=100 conv=notrunc 2>/dev/null
    cp "$run/signed/fw.bin.minisig" "$run/signed/tampered.bin.minisig" 2>/dev/null || signed=
fi
[ -n "$signed" ] || say "no minisign: the signed cases are left out"

# Most of a case is waiting (reboots, searches), so three small VMs take
# about the time of the slowest path rather than of all three.
paths=${VESK_VM_PATHS:-uhid usb-hidraw usb-libusb}
say "booting one VM (TCG) per path: $paths; consoles in $run/PATH/console.log"
started=$(date +%s)
for p in $paths; do
    vm_start "$run/$p" "$vm_lib/guest.sh" \
        "$run/$p/out $image $uhid $gadget $flash $flash_libusb $updater $hid_list $probe" "$p"
done
vm_wait
say "the VMs ran $(($(date +%s) - started)) s"
for p in $paths; do
    vm_finished "$run/$p" "$p"
done

# --- verdicts -------------------------------------------------------------------

program=vesk-flash
# judge PATH: every case of that path.  $entry and $at are what --list
# shows as the first unit's path and location, $at2 the second's location.
judge() {
    p=$1 out=$run/$1/out
    case $p in
    uhid) entry="/dev/hidraw[0-9]*" at="-" at2="-" ;;
    usb-hidraw) entry="/dev/hidraw[0-9]*" at="1-1" at2="2-1" ;;
    usb-libusb) entry="1-1:1.0" at="1-1" at2="2-1" ;;
    esac

    n=$p.enumerate problem=""
    [ "$(rc_of "$n")" = 0 ] || problem="exit status $(rc_of "$n")"
    case $p in
    uhid)
        has "$n" "20a0:0008 if=-1 usage=ff00:0001 path=/dev/hidraw" || problem="${problem:-not listed as a uhid device}"
        has "$n" 'product="Vesk" serial="VSIM00000001"' || problem="${problem:-product or serial not as created}"
        ;;
    usb-hidraw)
        has "$n" "20a0:0008 if=0 usage=ff00:0001 path=/dev/hidraw" || problem="${problem:-not listed with interface 0}"
        has "$n" 'product="Vesk" serial="VSIM00000001"' || problem="${problem:-product or serial not as created}"
        grep -q "/dummy_hcd\.0/usb1/1-1/1-1:1\.0/" "$out/$n.sysfs" 2>/dev/null || problem="${problem:-hidraw not under port 1-1}"
        ;;
    usb-libusb)
        has "$n" "^application  VSIM00000001  *1-1  *1-1:1\.0  *1\.2\.3$" || problem="${problem:-not listed at 1-1:1.0}"
        ;;
    esac
    verdict "$n" "the unit as the kernel and hidapi list it" "$problem"

    judge_flash "$p.flash"

    n=$p.verify problem=""
    [ "$(rc_of "$n")" = 74 ] || problem="vesk-flash exit status $(rc_of "$n"), expected 74"
    has "$n" "The Vesk refused the check of the written image" || problem="${problem:-no verification failure line}"
    holds_image "$n" || problem="${problem:-the pages written before the verify differ from the image}"
    verdict "$n" "a refused verify ends vesk-flash with status 74" "$problem"

    judge_crowd "$p.crowd"

    n=$p.twins problem=""
    [ "$(grep -c "SER-T" "$out/$n-list.out")" = 2 ] || problem="vesk-flash --list did not show two lines for SER-T"
    if [ "$p" = uhid ]; then
        [ "$(rc_of "$n")" = 74 ] || problem="${problem:-vesk-flash --all exit status $(rc_of "$n"), expected 74}"
        has "$n" "cannot be told" || problem="${problem:-no line saying the units cannot be told apart}"
        untouched "$n" 0 && untouched "$n" 1 || problem="${problem:-a unit with a shared serial was sent a request}"
        [ ! -s "$out/$n-a.dump" ] && [ ! -s "$out/$n-b.dump" ] || problem="${problem:-a unit with a shared serial was written to}"
        verdict "$n" "two units with one serial and no port are both listed, and --all touches neither" "$problem"
    else
        has "$n-list" "^application  SER-T  *1-1  " && has "$n-list" "^application  SER-T  *2-1  " ||
            problem="${problem:-the two SER-T units not listed at 1-1 and 2-1}"
        [ "$(rc_of "$n")" = 0 ] || problem="${problem:-vesk-flash --all exit status $(rc_of "$n"), expected 0}"
        holds_image "$n-a" && holds_image "$n-b" || problem="${problem:-a unit does not hold the image}"
        logged "$n" "unit 0 app done -> 0" && logged "$n" "unit 1 app done -> 0" || problem="${problem:-a unit was not told it is done}"
        verdict "$n" "two units with one serial on two ports are told apart by location; --all flashes both" "$problem"
    fi

    n=$p.programs problem=""
    [ "$(rc_of "$n")" = 0 ] || problem="vesk-flash exit status $(rc_of "$n"), expected 0"
    holds_image "$n" || problem="${problem:-the flash differs from the image}"
    # The window's first request on an application is "version"; vesk-flash
    # asks it only before its reset, for the line that names the versions.
    # None may come between the reset and the flash's "done".
    ! sed -n '/ reset /,/app done/p' "$out/$n.dev.log" 2>/dev/null | grep -q " version " ||
        problem="${problem:-the window talked to the device during the flash}"
    [ "$(rc_of "$n-second")" = 75 ] || problem="${problem:-a second vesk-flash beside the window: status $(rc_of "$n-second"), expected 75}"
    has "$n-second" "another program is using the Vesk" || problem="${problem:-no line saying another program holds the Vesk}"
    verdict "$n" "the window started during a flash keeps off; vesk-flash beside the window refuses" "$problem"

    judge_cut "$p.cut"

    if [ "$p" != usb-libusb ]; then
        n=$p.watch problem=""
        # The source the guest left the probe: udev, or kernel where it hid udevd.
        source=$(cat "$out/$n.source" 2>/dev/null || echo udev)
        has "$n" "^source=$source " || problem="the watch does not listen to the $source source"
        has "$n" "entries=1 enumerations=[0-9]* heard=event" || problem="${problem:-the plug-in was not heard}"
        sed -n '/entries=1 /,$p' "$out/$n.out" 2>/dev/null | grep -q "entries=0 enumerations=[0-9]* heard=event" ||
            problem="${problem:-the unit pulled out was not heard}"
        verdict "$n" "the bus watch ($source source) hears a unit plugged in and pulled out, without looking on a timer" "$problem"

        n=$p.updater problem=""
        has "$n" "Device Used" || problem="no \"Device Used\" block"
        has "$n" "path: /dev/hidraw" || problem="${problem:-no /dev/hidraw path}"
        has "$n" "Vesk found" || problem="${problem:-no \"Vesk found\"}"
        verdict "$n" "vesk-updater finds the device on hidraw" "$problem"
    fi
    [ "$p" != uhid ] || return 0

    n=$p.move problem=""
    logged "$n" "unit 0 moves from dummy_udc.0 to dummy_udc.1" || problem="the unit did not move"
    [ "$(rc_of "$n")" = 74 ] || problem="${problem:-vesk-flash exit status $(rc_of "$n"), expected 74}"
    ! logged "$n" "vesk-sim: unit 0 bootloader " || problem="${problem:-the moved bootloader was sent a request}"
    [ ! -s "$out/$n.dump" ] || problem="${problem:-the moved unit was written to}"
    has "$n-list" "^bootloader  *VSIM00000001  *2-1  " || problem="${problem:-the unit is not listed in its bootloader at 2-1}"
    verdict "$n" "a unit that comes back on another port is not taken, nor touched" "$problem"

    n=$p.swap problem=""
    logged "$n" "unit 1 app bound to dummy_udc.0" || problem="the second board was not bound to the first one's port"
    [ "$(rc_of "$n")" = 74 ] || problem="${problem:-vesk-flash exit status $(rc_of "$n"), expected 74}"
    has "$n" "a Vesk that may be another unit came to its USB port, and it was left alone" ||
        problem="${problem:-no line saying that another unit came to the port}"
    ! logged "$n" "vesk-sim: unit 1 " || problem="${problem:-the board swapped in was sent a request}"
    ! logged "$n" " app done " || problem="${problem:-\"done\" was sent}"
    holds_image "$n" || problem="${problem:-the unit upgraded does not hold the image}"
    verdict "$n" "a board swapped into the port during the wait for the application gets nothing, not \"done\"" "$problem"

    if [ -n "$signed" ] && [ "$p" = usb-hidraw ]; then
        n=$p.signed problem=""
        [ "$(rc_of "$n")" = 0 ] || problem="vesk-flash exit status $(rc_of "$n"), expected 0"
        has "$n" "signed, version 1.2.3 (key " || problem="${problem:-the first line does not name the signer}"
        holds_image "$n" || problem="${problem:-the unit does not hold the signed image}"
        logged "$n" " app version " || problem="${problem:-the restarted Vesk was not asked its version}"
        verdict "$n" "a signed image is flashed, and the version the Vesk comes back with is confirmed" "$problem"

        n=$p.refused problem=""
        [ "$(rc_of "$n")" = 65 ] || problem="vesk-flash exit status $(rc_of "$n"), expected 65"
        ! logged "$n" "vesk-sim: unit 0 " || problem="${problem:-a request reached the Vesk}"
        verdict "$n" "an image changed after it was signed is refused before anything is sent" "$problem"
    fi

    n=$p.three problem=""
    [ "$(rc_of "$n")" = 0 ] || problem="vesk-flash --all exit status $(rc_of "$n"), expected 0"
    for u in 1 2 3; do
        holds_image "$n-$u" || problem="${problem:-unit SER-$u does not hold the image}"
        logged "$n" "unit $((u - 1)) app done -> 0" || problem="${problem:-unit SER-$u was not told it is done}"
    done
    verdict "$n" "--all on three units, one per port" "$problem"
}

usb_skip=
for p in $paths; do
    skipped=$(cat "$run/$p/out/usb.skip" 2>/dev/null || true)
    if [ -n "$skipped" ]; then
        usb_skip=$skipped
        continue
    fi
    judge "$p"
done

for f in "$run"/*/out/*.dev.rc; do
    [ "$(cat "$f")" = 0 ] || say "note: $(basename "$f" .dev.rc): the device front's exit status $(cat "$f")"
done
say "$passed of $((passed + failed)) cases passed"
[ "$failed" -eq 0 ] || exit 1
[ -z "$usb_skip" ] || skip "the USB paths could not run: $usb_skip"
