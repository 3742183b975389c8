#!/bin/sh
# vesk-flash.exe, the Windows build, against the simulated Vesk through
# wine's HID stack: boots Debian's own kernel under qemu (TCG) as the VM
# test does, puts simulated units on its HID bus with vesk-uhid, and runs
# vesk-flash.exe under wine, whose HID bus driver (winebus) reads their
# hidraw nodes through udev.  So hidapi's Windows backend, the UTF-16
# paths, the LockFileEx lock and the reboot waits on Windows' clock meet a
# device that re-enumerates as a real one does.
#
#   run-wine-vm.sh VESK_FLASH_EXE CFGMGR32_DLL WORK_DIR
#
# CFGMGR32_DLL is the test's own cfgmgr32 (cfgmgr32.c), for what wine 8.0
# lacks; it goes beside the program in the VM only.  vesk-uhid is built
# here for Linux, into WORK_DIR/native.  The guest runs chrooted into this
# machine's root, shared read-only; wine's prefix lives on a tmpfs in the
# VM.  Results come back through a writable share: WORK_DIR/run, kept for
# inspection.
#
# VESK_WINE_CASES picks cases (list flash crowd cut unicode), for a quicker look.
#
# Exit status: 0 every case passed, 1 a case failed, 77 skipped (wine or
# qemu is missing, or the program was not built with MinGW).
set -eu

SKIP=77
QEMU_SEC=900 # whole VM run, boot to power-off: about 4 minutes on an idle machine
MEMORY_MB=3072 # a fresh wine prefix takes about 700 MB of tmpfs
IMAGE_PAGES=32 # 4 KiB
JOBS=${JOBS:-2}

say() { echo "vm-wine: $*"; }
skip() {
    say "skipped: $*"
    exit "$SKIP"
}
die() {
    say "error: $*" >&2
    exit 1
}

[ $# -eq 3 ] || die "usage: run-wine-vm.sh VESK_FLASH_EXE CFGMGR32_DLL WORK_DIR"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
for f in "$1" "$2"; do
    [ -f "$f" ] || die "$f is missing"
done
exe=$(readlink -f "$1") dll=$(readlink -f "$2")
mkdir -p "$3"
work=$(cd "$3" && pwd)

# Paths travel to the guest as words of a shell command line.
case "$exe$dll$work$here" in
*[!A-Za-z0-9/._+-]*) die "a path holds characters the guest's command line cannot carry" ;;
esac

# --- what the host needs -----------------------------------------------------

[ "$(uname -m)" = x86_64 ] || skip "the VM is an x86_64 one and this machine is $(uname -m)"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || skip "wine is not installed (packages wine64 and wine)"
case "$(od -An -c -N2 "$exe" | tr -d ' ')" in
MZ) ;;
*) skip "$exe is no Windows program: the MinGW toolchain built nothing" ;;
esac
for tool in qemu-system-x86_64 cpio gzip dpkg-deb apt-get apt-cache tar; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (qemu-system-x86, cpio: setup.sh test)"
done
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ! ldd "$busybox" 2>&1 | grep -q "not a dynamic executable"; then
    skip "no static busybox for the VM (package busybox-static)"
fi
qemu-system-x86_64 -device help 2>/dev/null | grep -q '"virtio-9p-pci"' ||
    skip "this qemu cannot share folders over virtio-9p"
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

# --- the VM: booted as tests/vm/vm.sh boots the VM test's ---------------------
#
# Debian's kernel (linux-image-amd64, unpacked once into WORK_DIR/kernel
# with the few modules below), an initramfs of busybox-static whose init
# mounts this machine's root read-only and WORK_DIR/run writable at its own
# path, then runs `chroot /host /bin/sh GUEST ARGS...` and powers off.
# Unlike there: no USB modules, two CPUs and the memory wine needs, and a
# kernel that cannot be had is a failure, not a skip.

VM_MODULES="hid hid-generic uhid virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
netfs fscache 9pnet 9pnet_virtio 9p"
VM_MODULE_DIRS="drivers/hid drivers/virtio fs/9p fs/netfs fs/fscache net/9p"

# The versioned package linux-image-amd64 points at, or nothing.
vm_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}

# WORK_DIR/kernel: vmlinuz, modules/*.ko, package.
vm_fetch_kernel() {
    kernel_dir=$work/kernel
    if [ -f "$kernel_dir/package" ] && [ "$(cat "$kernel_dir/modules.list")" = "$VM_MODULES" ]; then
        return 0
    fi
    rm -rf "$kernel_dir" "$kernel_dir.tmp"
    mkdir -p "$kernel_dir.tmp/modules"
    cd "$kernel_dir.tmp"
    pkg=$(vm_kernel_package)
    if [ -z "$pkg" ] || ! apt-get download "$pkg" >download.log 2>&1; then
        say "kernel package not at hand; updating the package lists once"
        apt-get update >update.log 2>&1 || true
        pkg=$(vm_kernel_package)
        [ -n "$pkg" ] || die "apt knows no linux-image-amd64"
        apt-get download "$pkg" >download.log 2>&1 || die "apt-get download $pkg failed: $(tail -n 1 download.log)"
    fi
    patterns="*/boot/vmlinuz-*"
    for d in $VM_MODULE_DIRS; do
        patterns="$patterns */kernel/$d/*"
    done
    # shellcheck disable=SC2086 # the patterns are single words
    dpkg-deb --fsys-tarfile ./*.deb | tar -x -f - --wildcards $patterns 2>tar.log || true
    find . -name 'vmlinuz-*' -exec mv {} vmlinuz \;
    [ -f vmlinuz ] || die "no kernel found in $pkg"
    for m in $VM_MODULES; do
        ko=$(find . -path ./modules -prune -o -name "$m.ko*" -print | head -n 1)
        case "$ko" in
        "") ;; # built in
        *.ko) cp "$ko" "modules/$m.ko" ;;
        *.ko.xz) xz -dc "$ko" >"modules/$m.ko" || die "cannot decompress $ko (package xz-utils)" ;;
        *.ko.zst) zstd -dcq "$ko" >"modules/$m.ko" || die "cannot decompress $ko (package zstd)" ;;
        *) die "cannot use the module file $ko" ;;
        esac
    done
    echo "$VM_MODULES" >modules.list
    echo "$pkg" >package
    rm -rf ./*.deb ./boot ./lib ./usr
    cd "$work"
    mv "$kernel_dir.tmp" "$kernel_dir"
}

# vm_run RUN_DIR SECONDS GUEST ARGS...: boots the VM; the console goes to
# RUN_DIR/console.log.  The guest's arguments are words without spaces.
vm_run() {
    run_dir=$1 seconds=$2
    shift 2
    vm_fetch_kernel
    initramfs=$run_dir/initramfs
    mkdir -p "$initramfs/bin" "$initramfs/modules"
    cp "$busybox" "$initramfs/bin/busybox"
    cp "$kernel_dir"/modules/*.ko "$initramfs/modules/" 2>/dev/null || true
    printf 'MODULES="%s"\nRUN="%s"\nGUEST="%s"\n' "$VM_MODULES" "$run_dir" "$*" >"$initramfs/vm.conf"
    cat >"$initramfs/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
. /vm.conf
mkdir -p /proc /sys /dev /host
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $MODULES; do
    [ ! -f "/modules/$m.ko" ] || insmod "/modules/$m.ko" || echo "vm-init: insmod $m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose hostroot /host &&
    mount -t proc proc /host/proc && mount -t sysfs sysfs /host/sys && mount -t devtmpfs devtmpfs /host/dev &&
    mount -t 9p -o trans=virtio,version=9p2000.L,rw,cache=none results "/host$RUN" &&
    chroot /host /bin/sh $GUEST || echo "vm-init: the guest ended with status $?"
sync
poweroff -f
EOF
    chmod 755 "$initramfs/init"
    (cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$run_dir/initramfs.gz"
    say "kernel $(cat "$kernel_dir/package"); booting the VM (TCG); console in $run_dir/console.log"
    started=$(date +%s)
    qemu_rc=0
    timeout "$seconds" qemu-system-x86_64 \
        -accel tcg -smp 2 -m "$MEMORY_MB" \
        -display none -no-reboot -nic none -monitor none \
        -serial "file:$run_dir/console.log" \
        -kernel "$kernel_dir/vmlinuz" -initrd "$run_dir/initramfs.gz" \
        -append "console=ttyS0 quiet panic=-1" \
        -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
        -device "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot" \
        -fsdev "local,id=results,path=$run_dir,security_model=none" \
        -device "virtio-9p-pci,fsdev=results,mount_tag=results" \
        </dev/null >"$run_dir/qemu.log" 2>&1 || qemu_rc=$?
    say "the VM ran $(($(date +%s) - started)) s"
}

# --- the run ---------------------------------------------------------------------

cases=${VESK_WINE_CASES:-list flash crowd cut unicode}
case "$cases" in
*[!a-z\ ]*) die "VESK_WINE_CASES holds something that is not a case name" ;;
esac

run=$work/run
rm -rf "$run"
mkdir -p "$run/out"
image=$run/image.bin
sh "$src/scripts/make-sample.sh" "$image" "$IMAGE_PAGES"
vm_run "$run" "$QEMU_SEC" "$here/guest.sh" "$run/out" "$image" "$uhid" "$exe" "$dll" "$(echo "$cases" | tr ' ' ,)"

out=$run/out
if [ ! -f "$out/guest.done" ]; then
    say "the guest did not finish (qemu exit status $qemu_rc); console:"
    tail -n 60 "$run/console.log" 2>/dev/null || true
    cat "$run/qemu.log"
    exit 1
fi
[ ! -f "$out/guest.failed" ] || die "the guest could not set up: $(cat "$out/guest.failed")"

# --- verdicts -------------------------------------------------------------------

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
    for f in "$out/$1"*.out "$out/$1.dev.log"; do
        [ -f "$f" ] && sed "s/^/  $(basename "$f")> /" "$f" | tail -n 40
    done
    failed=$((failed + 1))
}

rc_of() { cat "$out/$1.rc" 2>/dev/null || echo none; }
has() { grep -q -- "$2" "$out/$1.out" 2>/dev/null; }
logged() { grep -q -- "$2" "$out/$1.dev.log" 2>/dev/null; }
holds_image() { cmp -s "$image" "$out/$1.dump"; }
# A unit that was sent nothing but "version" (--list asks it), or nothing at all.
untouched() { ! grep "vesk-sim: unit $2 " "$out/$1.dev.log" 2>/dev/null | grep -qv " version "; }

judge_list() {
    n=list problem=""
    [ "$(rc_of $n)" = 0 ] || problem="vesk-flash.exe --list exit status $(rc_of $n), expected 0"
    has $n "^application  VSIM00000001  .*  1\.2\.3$" || problem="${problem:-the unit is not listed with its serial and version}"
    verdict $n "--list shows the unit, through winebus, hidapi's Windows backend and the test's cfgmgr32" "$problem"
}

judge_flash() {
    n=flash problem=""
    [ "$(rc_of $n)" = 0 ] || problem="vesk-flash.exe exit status $(rc_of $n), expected 0"
    holds_image $n || problem="${problem:-the flash differs from the image}"
    logged $n "app done -> 0" || problem="${problem:-the restarted application was not told}"
    verdict $n "an upgrade across both re-enumerations; the flash equals the image" "$problem"
}

judge_crowd() {
    n=crowd problem=""
    [ "$(rc_of $n-list)" = 0 ] || problem="vesk-flash.exe --list exit status $(rc_of $n-list)"
    has $n-list "^application  SER-A  " || problem="${problem:-SER-A not listed}"
    has $n-list "^application  SER-B  .*  2\.0\.0$" || problem="${problem:-SER-B not listed}"
    [ "$(rc_of $n)" = 0 ] || problem="${problem:-vesk-flash.exe --serial exit status $(rc_of $n), expected 0}"
    holds_image $n-a || problem="${problem:-unit SER-A does not hold the image}"
    logged $n "unit 0 app done -> 0" || problem="${problem:-unit SER-A was not told it is done}"
    untouched $n 1 || problem="${problem:-unit SER-B received a request}"
    [ ! -s "$out/$n-b.dump" ] || problem="${problem:-unit SER-B was written to}"
    verdict $n "--list shows both units; --serial flashes one and leaves the other untouched" "$problem"
}

judge_cut() {
    n=cut problem=""
    [ "$(rc_of $n)" = 74 ] || problem="vesk-flash.exe exit status $(rc_of $n) when the unit was unplugged, expected 74"
    ! has $n "Successfull" || problem="${problem:-success reported for a cut upgrade}"
    logged $n "connection dropped" || problem="${problem:-the unit never dropped off}"
    sed -n '1,/connection dropped/p' "$out/$n.dev.log" | grep -q "bootloader write page=" ||
        problem="${problem:-the unit dropped off before the page writes began}"
    logged $n "plugged in, starts its bootloader" || problem="${problem:-the unit did not come back in its bootloader}"
    [ "$(rc_of $n-again)" = 0 ] || problem="${problem:-the second vesk-flash.exe: status $(rc_of $n-again), expected 0}"
    holds_image $n || problem="${problem:-after the second run the flash differs from the image}"
    verdict $n "a unit that drops off mid-write fails the run with 74; plugged back in, a second run completes it" "$problem"
}

judge_unicode() {
    n=unicode problem=""
    [ "$(rc_of $n)" = 0 ] || problem="vesk-flash.exe exit status $(rc_of $n), expected 0"
    holds_image $n || problem="${problem:-the flash differs from the image}"
    has $n 'C:\\Прошивка ü\\固件 é\.bin' || problem="${problem:-the path is not shown as given}"
    verdict $n "an image whose path has non-ASCII characters" "$problem"
}

for c in $cases; do
    "judge_$c"
done

for f in "$out"/*.dev.rc; do
    [ "$(cat "$f")" = 0 ] || say "note: $(basename "$f" .dev.rc): vesk-uhid's exit status $(cat "$f")"
done
say "$passed of $((passed + failed)) cases passed"
[ "$failed" -eq 0 ]
