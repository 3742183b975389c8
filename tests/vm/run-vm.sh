#!/bin/sh
# The simulated Vesk through the real Linux HID stack: boots Debian's own
# kernel under qemu (TCG, no KVM needed), puts the device on the VM's bus
# with vesk-uhid, and runs the real vesk-flash, vesk-updater and
# vesk-hid-list against it through uhid, hidraw and hidapi-hidraw.
#
#   run-vm.sh VESK_UHID VESK_FLASH VESK_UPDATER VESK_HID_LIST WORK_DIR
#
# The kernel comes from the linux-image-amd64 package (apt-get download)
# and is unpacked once into WORK_DIR/kernel; the initramfs is made at each
# run from busybox-static.  The guest runs chrooted into this machine's
# root, shared read-only over virtio-9p, so the build tree and the
# installed libraries are the ones used here.  Results come back through
# a second, writable share: WORK_DIR/run, kept for inspection.
#
# Exit status: 0 every case passed, 1 a case failed, 77 skipped (no qemu,
# no kernel package to be had, or no uhid in the guest).
set -eu

SKIP=77
QEMU_SEC=200 # whole VM run, boot to power-off
MEMORY_MB=1024
IMAGE_PAGES=96
MODULES="hid hid-generic uhid virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
netfs fscache 9pnet 9pnet_virtio 9p"
# Where the modules above live in the kernel package.
MODULE_DIRS="drivers/hid drivers/virtio fs/9p fs/netfs fs/fscache net/9p"

say() { echo "vm: $*"; }
skip() {
    say "skipped: $*"
    exit "$SKIP"
}
die() {
    say "error: $*" >&2
    exit 1
}

[ $# -eq 5 ] || die "usage: run-vm.sh VESK_UHID VESK_FLASH VESK_UPDATER VESK_HID_LIST WORK_DIR"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
for f in "$1" "$2" "$3" "$4"; do
    [ -x "$f" ] || die "$f is not an executable"
done
uhid=$(readlink -f "$1") flash=$(readlink -f "$2") updater=$(readlink -f "$3") hid_list=$(readlink -f "$4")
mkdir -p "$5"
work=$(cd "$5" && pwd)

# Paths travel to the guest as words of a shell command line.
case "$uhid$flash$updater$hid_list$work$here" in
*[!A-Za-z0-9/._+-]*) skip "a path holds characters the guest's command line cannot carry" ;;
esac

# --- what the host needs -----------------------------------------------------

[ "$(uname -m)" = x86_64 ] || skip "the VM is an x86_64 one and this machine is $(uname -m)"
for tool in qemu-system-x86_64 cpio gzip dpkg-deb apt-get apt-cache tar; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ! ldd "$busybox" 2>&1 | grep -q "not a dynamic executable"; then
    skip "no static busybox (package busybox-static)"
fi
qemu-system-x86_64 -device help 2>/dev/null | grep -q '"virtio-9p-pci"' ||
    skip "this qemu cannot share folders over virtio-9p"

# --- the kernel, from Debian's package, unpacked once --------------------------

kernel_dir=$work/kernel

# The versioned package linux-image-amd64 points at, or nothing.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}

# apt-get download PACKAGE into the current folder.  0 or 1.
download() {
    apt-get download "$1" >download.log 2>&1
}

fetch_kernel() {
    rm -rf "$kernel_dir" "$kernel_dir.tmp"
    mkdir -p "$kernel_dir.tmp/modules"
    cd "$kernel_dir.tmp"
    pkg=$(kernel_package)
    if [ -z "$pkg" ] || ! download "$pkg"; then
        say "kernel package not at hand; updating the package lists once"
        apt-get update >update.log 2>&1 || true
        pkg=$(kernel_package)
        [ -n "$pkg" ] || skip "apt knows no linux-image-amd64"
        download "$pkg" || skip "apt-get download $pkg failed: $(tail -n 1 download.log)"
    fi
    deb=$(ls ./*.deb)
    say "unpacking $deb"
    patterns="*/boot/vmlinuz-*"
    for d in $MODULE_DIRS; do
        patterns="$patterns */kernel/$d/*"
    done
    # Only the kernel and the few modules the VM loads; tar complains about
    # patterns this kernel has nothing for (built-in parts), which is fine.
    # shellcheck disable=SC2086 # the patterns are single words
    dpkg-deb --fsys-tarfile "$deb" | tar -x -f - --wildcards $patterns 2>tar.log || true
    find . -name 'vmlinuz-*' -exec mv {} vmlinuz \;
    [ -f vmlinuz ] || die "no kernel found in $deb"
    for m in $MODULES; do
        ko=$(find . -path ./modules -prune -o -name "$m.ko*" -print | head -n 1)
        case "$ko" in
        "") say "module $m: none, taken as built in" ;;
        *.ko) cp "$ko" "modules/$m.ko" ;;
        *.ko.xz) xz -dc "$ko" >"modules/$m.ko" || skip "cannot decompress $ko (package xz-utils)" ;;
        *.ko.zst) zstd -dcq "$ko" >"modules/$m.ko" || skip "cannot decompress $ko (package zstd)" ;;
        *) die "cannot use the module file $ko" ;;
        esac
    done
    echo "$pkg" >package
    rm -rf ./*.deb ./boot ./lib ./usr
    cd "$work"
    mv "$kernel_dir.tmp" "$kernel_dir"
}

[ -f "$kernel_dir/package" ] || fetch_kernel
say "kernel: $(cat "$kernel_dir/package")"

# --- this run's folder, image and initramfs -----------------------------------

run=$work/run
rm -rf "$run"
mkdir -p "$run/out" "$run/initramfs/bin" "$run/initramfs/modules"
image=$run/image.bin
sh "$src/scripts/make-sample.sh" "$image" "$IMAGE_PAGES"

initramfs=$run/initramfs
cp "$busybox" "$initramfs/bin/busybox"
cp "$kernel_dir"/modules/*.ko "$initramfs/modules/" 2>/dev/null || true
cp "$here/init.sh" "$initramfs/init"
chmod 755 "$initramfs/init"
cat >"$initramfs/vm.conf" <<EOF
MODULES="$MODULES"
RUN="$run"
GUEST="$here/guest.sh"
GUEST_ARGS="$run/out $image $uhid $flash $updater $hid_list"
EOF
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$run/initramfs.gz"

# --- the VM ---------------------------------------------------------------------

say "booting the VM (TCG); console in $run/console.log"
started=$(date +%s)
qemu_rc=0
timeout "$QEMU_SEC" qemu-system-x86_64 \
    -accel tcg -smp 2 -m "$MEMORY_MB" \
    -display none -no-reboot -nic none -monitor none \
    -serial "file:$run/console.log" \
    -kernel "$kernel_dir/vmlinuz" -initrd "$run/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1" \
    -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
    -device "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot" \
    -fsdev "local,id=results,path=$run,security_model=none" \
    -device "virtio-9p-pci,fsdev=results,mount_tag=results" \
    </dev/null >"$run/qemu.log" 2>&1 || qemu_rc=$?
say "the VM ran $(($(date +%s) - started)) s"

if grep -q "^vm-init: SKIP" "$run/console.log" 2>/dev/null; then
    skip "$(sed -n 's/^vm-init: SKIP: //p' "$run/console.log" | head -n 1)"
fi
if [ ! -f "$run/out/guest.done" ]; then
    say "the guest did not finish (qemu exit status $qemu_rc); console:"
    tail -n 60 "$run/console.log" 2>/dev/null || true
    cat "$run/qemu.log"
    exit 1
fi

# --- verdicts -------------------------------------------------------------------

out=$run/out
passed=0
failed=0

# verdict NAME WHAT PROBLEM: an empty PROBLEM means the case passed.
verdict() {
    if [ -z "$3" ]; then
        say "PASS $1: $2"
        passed=$((passed + 1))
        return
    fi
    say "FAIL $1: $2: $3"
    for f in "$out/$1.out" "$out/$1.uhid.log"; do
        [ -f "$f" ] && sed "s/^/  $(basename "$f")> /" "$f" | tail -n 40
    done
    failed=$((failed + 1))
}

rc_of() { cat "$out/$1.rc" 2>/dev/null || echo none; }
has() { grep -q -- "$2" "$out/$1.out" 2>/dev/null; }

problem=""
pid_line="20a0:0008 if=-1 usage=ff00:0001 path=/dev/hidraw"
[ "$(rc_of enumerate)" = 0 ] || problem="vesk-hid-list exit status $(rc_of enumerate)"
has enumerate "$pid_line" || problem="${problem:-no line \"$pid_line...\"}"
has enumerate 'product="Vesk" serial="VSIM00000001"' || problem="${problem:-product or serial not as created}"
verdict enumerate "the uhid device as hidapi lists it" "$problem"

problem=""
[ "$(rc_of flash)" = 0 ] || problem="vesk-flash exit status $(rc_of flash), expected 0"
cmp -s "$image" "$out/flash.dump" || problem="${problem:-the flash dump differs from the image}"
grep -q "app done -> 0" "$out/flash.uhid.log" || problem="${problem:-the restarted application was not told}"
verdict flash "vesk-flash across both re-enumerations, flash equals the image" "$problem"

problem=""
[ "$(rc_of verify)" = 74 ] || problem="vesk-flash exit status $(rc_of verify), expected 74"
has verify "Firmware verification failed" || problem="${problem:-no verification failure line}"
verdict verify "a refused verify ends vesk-flash with status 74" "$problem"

problem=""
has updater "Device Used" || problem="no \"Device Used\" block"
has updater "path: /dev/hidraw" || problem="${problem:-no /dev/hidraw path}"
has updater "Vesk found" || problem="${problem:-no \"Vesk found\"}"
verdict updater "vesk-updater finds the device on hidraw" "$problem"

problem=""
[ "$(rc_of crowd-list)" = 0 ] || problem="vesk-flash --list exit status $(rc_of crowd-list)"
has crowd-list "^application  SER-A .* /dev/hidraw[0-9]*  1.2.3$" || problem="${problem:-SER-A not listed with its version}"
has crowd-list "^application  SER-B .* /dev/hidraw[0-9]*  2.0.0$" || problem="${problem:-SER-B not listed with its version}"
verdict crowd-list "vesk-flash --list shows both units through the kernel" "$problem"

problem=""
[ "$(rc_of crowd)" = 0 ] || problem="vesk-flash --serial exit status $(rc_of crowd), expected 0"
cmp -s "$image" "$out/crowd-a.dump" || problem="${problem:-unit SER-A does not hold the image}"
grep -q "unit 0 app done -> 0" "$out/crowd.uhid.log" || problem="${problem:-unit SER-A was not told it is done}"
# --list asked both for their version first; nothing else may reach SER-B.
! grep "vesk-sim: unit 1 " "$out/crowd.uhid.log" | grep -qv " version " ||
    problem="${problem:-unit SER-B received a request}"
[ ! -s "$out/crowd-b.dump" ] || problem="${problem:-unit SER-B was written to}"
verdict crowd "vesk-flash --serial flashes one of two units and leaves the other untouched" "$problem"

problem=""
[ "$(grep -c "SER-T" "$out/twins-list.out")" = 2 ] || problem="vesk-flash --list did not show two lines for SER-T"
[ "$(rc_of twins)" = 74 ] || problem="${problem:-vesk-flash --all exit status $(rc_of twins), expected 74}"
has twins "same serial number" || problem="${problem:-no line saying the units share a serial}"
! grep -Eq " (reset|write|done) " "$out/twins.uhid.log" || problem="${problem:-a unit with a shared serial was sent a request}"
[ ! -s "$out/twins-a.dump" ] && [ ! -s "$out/twins-b.dump" ] || problem="${problem:-a unit with a shared serial was written to}"
verdict twins "two units with one serial and no port are both listed, and --all touches neither" "$problem"

problem=""
[ "$(rc_of programs)" = 0 ] || problem="vesk-flash exit status $(rc_of programs), expected 0"
cmp -s "$image" "$out/programs.dump" || problem="${problem:-the flash is not whole}"
# The window's first request on an application is "version"; vesk-flash
# never sends one.  None may come before the flash's "done".
! sed -n '1,/app done/p' "$out/programs.uhid.log" | grep -q " version " ||
    problem="${problem:-the window talked to the device during the flash}"
[ "$(rc_of programs-second)" = 75 ] || problem="${problem:-a second vesk-flash beside the window: status $(rc_of programs-second), expected 75}"
has programs-second "another program is using the Vesk" || problem="${problem:-no line saying another program holds the Vesk}"
verdict programs "the window started during a flash keeps off; vesk-flash beside the window refuses" "$problem"

problem=""
[ "$(rc_of cut)" = 74 ] || problem="vesk-flash exit status $(rc_of cut) when the unit vanished, expected 74"
! grep -q "Successfull" "$out/cut.out" || problem="${problem:-success reported for a cut upgrade}"
[ "$(rc_of cut-again)" = 0 ] || problem="${problem:-the second vesk-flash: status $(rc_of cut-again), expected 0}"
cmp -s "$image" "$out/cut-again.dump" || problem="${problem:-after the second run the flash differs from the image}"
verdict cut "a unit that vanishes mid-write fails the run; back in its bootloader, a second run completes it" "$problem"

for f in "$out"/*.uhid.rc; do
    [ "$(cat "$f")" = 0 ] || say "note: $(basename "$f" .uhid.rc): vesk-uhid exit status $(cat "$f")"
done
say "$passed of $((passed + failed)) cases passed"
[ "$failed" -eq 0 ]
