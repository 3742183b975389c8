# shellcheck shell=sh
# shellcheck disable=SC2154 # work, vm_lib, out and image are set by the caller
# What every run of Debian's kernel under qemu shares, sourced by
# run-vm.sh (the test), wine/run-wine-vm.sh (the Windows build's test) and
# bench/crowded_bus.sh (a benchmark): the host's checks, the kernel
# unpacked once, and VMs started side by side.
#
# A VM boots the linux-image-amd64 kernel (apt-get download, unpacked once
# into WORK/kernel) with an initramfs made from busybox-static and init.sh,
# which loads the HID, 9p and USB modules and runs a guest script chrooted
# into this machine's root, shared read-only over virtio-9p, so the
# installed libraries are the ones used here.  The guest sees this
# machine's folders at fixed paths, whatever they are called here:
# VM_GUEST_HOST holds this machine's root again (the build tree and the
# scripts are reached through it), and VM_GUEST_RUN the VM's own folder,
# a second, writable share through which results come back.  So a
# checkout anywhere, under /tmp or /run too, over which a guest may put a
# tmpfs of its own, runs the same; vm_start turns the guest's arguments
# into these paths.
#
# The caller sets `vm_lib` (this file's folder) before sourcing it and
# `work` (an absolute folder) before vm_kernel; say, skip and die are
# shared, ending in exit status 77 or 1.  A caller may set, before
# sourcing: VM_NAME (its messages' prefix), VM_SMP and VM_MEMORY_MB (each
# VM's CPUs and memory) and VM_USB=0 (no USB modules); after sourcing, it
# may define vm_no_kernel again, to fail rather than skip when Debian's
# kernel cannot be had.  `verdict` and the checks beside it judge what a
# guest recorded in `out`, against the image in `image`; the verdicts of
# the cases every flasher runs (guest-lib.sh) name the flasher `program`.

VM_SKIP=77
# One VM, boot to power-off: about 2.5 minutes on two idle cores; the bound
# catches a hang, so it holds for two cores busy with other work too.
VM_QEMU_SEC=${VM_QEMU_SEC:-600}
VM_GUEST_HOST=/run/vesk-vm/host
VM_GUEST_RUN=/run/vesk-vm/run
VM_SMP=${VM_SMP:-1}
VM_MEMORY_MB=${VM_MEMORY_MB:-1536}
VM_CONTROLLERS=3 # dummy_hcd controllers: USB ports, one unit each
VM_MODULES="hid hid-generic uhid virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
netfs fscache 9pnet 9pnet_virtio 9p"
# Where the modules above live in the kernel package.
VM_MODULE_DIRS="drivers/hid drivers/virtio fs/9p fs/netfs fs/fscache net/9p"
# In load order; NAME:PARAM=VALUE passes a parameter.
VM_USB_MODULES=
if [ "${VM_USB:-1}" != 0 ]; then
    VM_USB_MODULES="usb-common usbcore udc-core configfs libcomposite dummy_hcd:num=$VM_CONTROLLERS usb_f_hid usbhid"
    VM_MODULE_DIRS="$VM_MODULE_DIRS drivers/usb/common drivers/usb/core drivers/usb/gadget fs/configfs"
fi

say() { echo "${VM_NAME:-vm}: $*"; }
skip() {
    say "skipped: $*"
    exit "$VM_SKIP"
}
die() {
    say "error: $*" >&2
    exit 1
}
vm_no_kernel() { skip "$@"; }

# vm_paths_carried skip|die PATH...: each PATH travels to a guest as one
# word of its shell command line; one that cannot skips or fails the run.
vm_paths_carried() {
    on_fail=$1
    shift
    for p in "$@"; do
        case $p in
        *[!A-Za-z0-9/._+-]*) "$on_fail" "a path holds characters the guest's command line cannot carry: $p" ;;
        esac
    done
}

# Skips unless this machine can run the VMs.
vm_host_checks() {
    [ "$(uname -m)" = x86_64 ] || skip "the VM is an x86_64 one and this machine is $(uname -m)"
    for tool in qemu-system-x86_64 cpio gzip dpkg-deb apt-get apt-cache tar; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    vm_busybox=$(command -v busybox || true)
    if [ -z "$vm_busybox" ] || ! ldd "$vm_busybox" 2>&1 | grep -q "not a dynamic executable"; then
        skip "no static busybox (package busybox-static)"
    fi
    qemu-system-x86_64 -device help 2>/dev/null | grep -q '"virtio-9p-pci"' ||
        skip "this qemu cannot share folders over virtio-9p"
}

# The versioned package linux-image-amd64 points at, or nothing.
vm_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}

vm_fetch_kernel() {
    rm -rf "$vm_kernel_dir" "$vm_kernel_dir.tmp"
    mkdir -p "$vm_kernel_dir.tmp/modules"
    cd "$vm_kernel_dir.tmp" || die "cannot enter $vm_kernel_dir.tmp"
    pkg=$(vm_kernel_package)
    if [ -z "$pkg" ] || ! apt-get download "$pkg" >download.log 2>&1; then
        say "kernel package not at hand; updating the package lists once"
        apt-get update >update.log 2>&1 || true
        pkg=$(vm_kernel_package)
        [ -n "$pkg" ] || vm_no_kernel "apt knows no linux-image-amd64"
        apt-get download "$pkg" >download.log 2>&1 ||
            vm_no_kernel "apt-get download $pkg failed: $(tail -n 1 download.log)"
    fi
    deb=$(ls ./*.deb)
    say "unpacking $deb"
    patterns="*/boot/vmlinuz-*"
    for d in $VM_MODULE_DIRS; do
        patterns="$patterns */kernel/$d/*"
    done
    # Only the kernel and the few modules the VM loads; tar complains about
    # patterns this kernel has nothing for (built-in parts), which is fine.
    # shellcheck disable=SC2086 # the patterns are single words
    dpkg-deb --fsys-tarfile "$deb" | tar -x -f - --wildcards $patterns 2>tar.log || true
    find . -name 'vmlinuz-*' -exec mv {} vmlinuz \;
    [ -f vmlinuz ] || die "no kernel found in $deb"
    for m in $VM_MODULES $VM_USB_MODULES; do
        m=${m%%:*}
        ko=$(find . -path ./modules -prune -o -name "$m.ko*" -print | head -n 1)
        case "$ko" in
        "") say "module $m: none, taken as built in" ;;
        *.ko) cp "$ko" "modules/$m.ko" ;;
        *.ko.xz) xz -dc "$ko" >"modules/$m.ko" || skip "cannot decompress $ko (package xz-utils)" ;;
        *.ko.zst) zstd -dcq "$ko" >"modules/$m.ko" || skip "cannot decompress $ko (package zstd)" ;;
        *) die "cannot use the module file $ko" ;;
        esac
    done
    echo "$VM_MODULES $VM_USB_MODULES" >modules.list
    echo "$pkg" >package
    rm -rf ./*.deb ./boot ./lib ./usr
    cd "$work" || die "cannot enter $work"
    mv "$vm_kernel_dir.tmp" "$vm_kernel_dir"
}

# The kernel and its modules in WORK/kernel, unpacked again when the modules wanted changed.
vm_kernel() {
    vm_kernel_dir=$work/kernel
    if [ ! -f "$vm_kernel_dir/package" ] ||
        [ "$(cat "$vm_kernel_dir/modules.list" 2>/dev/null)" != "$VM_MODULES $VM_USB_MODULES" ]; then
        vm_fetch_kernel
    fi
    say "kernel: $(cat "$vm_kernel_dir/package")"
}

# vm_guest_path DIR PATH: where a guest whose own folder is DIR finds PATH
# (absolute) of this machine; a word that is no path stays as it is.
vm_guest_path() {
    case $2 in
    "$1" | "$1"/*) echo "$VM_GUEST_RUN${2#"$1"}" ;;
    /*) echo "$VM_GUEST_HOST$2" ;;
    *) echo "$2" ;;
    esac
}

# vm_start DIR GUEST "ARGS" [PATHS]: one VM (VM_SMP CPUs) in the background,
# running GUEST ARGS, with PATHS in its environment; its pid is added to
# vm_pids.  GUEST and the paths among ARGS are this machine's: the guest is
# given its own for them.  DIR gets the console, qemu's log and exit status.
vm_start() {
    dir=$1
    guest_args=
    for word in $3; do
        guest_args="$guest_args $(vm_guest_path "$dir" "$word")"
    done
    mkdir -p "$dir/out" "$dir/initramfs/bin" "$dir/initramfs/modules"
    cp "$vm_busybox" "$dir/initramfs/bin/busybox"
    cp "$vm_kernel_dir"/modules/*.ko "$dir/initramfs/modules/" 2>/dev/null || true
    cp "$vm_lib/init.sh" "$dir/initramfs/init"
    chmod 755 "$dir/initramfs/init"
    cat >"$dir/initramfs/vm.conf" <<EOF
MODULES="$VM_MODULES"
USB_MODULES="$VM_USB_MODULES"
HOST_AT="$VM_GUEST_HOST"
RUN_AT="$VM_GUEST_RUN"
GUEST="$(vm_guest_path "$dir" "$2")"
GUEST_ARGS="${guest_args# }"
PATHS="${4:-}"
EOF
    (cd "$dir/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.gz"
    (
        rc=0
        timeout "$VM_QEMU_SEC" qemu-system-x86_64 \
            -accel tcg -smp "$VM_SMP" -m "$VM_MEMORY_MB" \
            -display none -no-reboot -nic none -monitor none \
            -serial "file:$dir/console.log" \
            -kernel "$vm_kernel_dir/vmlinuz" -initrd "$dir/initramfs.gz" \
            -append "console=ttyS0 quiet panic=-1" \
            -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
            -device "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot" \
            -fsdev "local,id=results,path=$dir,security_model=none" \
            -device "virtio-9p-pci,fsdev=results,mount_tag=results" \
            </dev/null >"$dir/qemu.log" 2>&1 || rc=$?
        echo "$rc" >"$dir/qemu.rc"
    ) &
    vm_pids="${vm_pids:-} $!"
}

# Waits for every VM vm_start started.
vm_wait() {
    for pid in ${vm_pids:-}; do
        wait "$pid" || true
    done
    vm_pids=
}

# vm_finished DIR NAME: skips when the kernel could not carry the guest;
# fails, showing the console, when the guest did not finish.
vm_finished() {
    if grep -q "^vm-init: SKIP" "$1/console.log" 2>/dev/null; then
        skip "$(sed -n 's/^vm-init: SKIP: //p' "$1/console.log" | head -n 1)"
    fi
    [ ! -f "$1/out/guest.done" ] || return 0
    rc=$(cat "$1/qemu.rc" 2>/dev/null || echo none)
    if [ "$rc" = 124 ]; then
        say "the $2 guest did not finish: the VM was still running after $VM_QEMU_SEC s and was stopped; console:"
    else
        say "the $2 guest did not finish (qemu exit status $rc); console:"
    fi
    tail -n 60 "$1/console.log" 2>/dev/null || true
    cat "$1/qemu.log"
    exit 1
}

# --- verdicts: the host judges what a guest recorded in $out ---------------------

passed=0
failed=0

# verdict NAME WHAT PROBLEM: an empty PROBLEM means the case passed; a
# failed one shows the records of NAME and of its steps (NAME-STEP).
verdict() {
    if [ -z "$3" ]; then
        say "PASS $1: $2"
        passed=$((passed + 1))
        return
    fi
    say "FAIL $1: $2: $3"
    for f in "$out/$1.out" "$out/$1"-*.out "$out/$1.dev.log"; do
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

# --- the cases every flasher runs (guest-lib.sh), each judged by the name
# its records went under.  For crowd the runner sets `at` and `entry`, the
# location and path --list shows for the first unit, and `at2`, the
# second's location.

# upgraded NAME: sets `n` and `problem` (empty when the upgrade recorded as
# NAME went through whole: status 0, the image in the flash, the restarted
# application told), for a verdict to add its own checks to.
upgraded() {
    n=$1 problem=""
    [ "$(rc_of "$n")" = 0 ] || problem="$program exit status $(rc_of "$n"), expected 0"
    holds_image "$n" || problem="${problem:-the flash differs from the image}"
    logged "$n" "app done -> 0" || problem="${problem:-the restarted application was not told}"
}

judge_flash() {
    upgraded "$1"
    verdict "$n" "$program across both re-enumerations; the flash equals the image" "$problem"
}

judge_crowd() {
    n=$1 problem=""
    [ "$(rc_of "$n-list")" = 0 ] || problem="$program --list exit status $(rc_of "$n-list")"
    has "$n-list" "^application  SER-A  *$at  *$entry  1\.2\.3$" || problem="${problem:-SER-A not listed at $at}"
    has "$n-list" "^application  SER-B  *$at2  .*  2\.0\.0$" || problem="${problem:-SER-B not listed at $at2}"
    [ "$(rc_of "$n")" = 0 ] || problem="${problem:-$program --serial exit status $(rc_of "$n"), expected 0}"
    holds_image "$n-a" || problem="${problem:-unit SER-A does not hold the image}"
    logged "$n" "unit 0 app done -> 0" || problem="${problem:-unit SER-A was not told it is done}"
    untouched "$n" 1 || problem="${problem:-unit SER-B received a request}"
    [ ! -s "$out/$n-b.dump" ] || problem="${problem:-unit SER-B was written to}"
    verdict "$n" "--list shows both units; --serial flashes one and leaves the other untouched" "$problem"
}

# The unit drops off after CUT_REPORTS reports: during the sixth page write.
judge_cut() {
    n=$1 problem=""
    [ "$(rc_of "$n")" = 74 ] || problem="$program exit status $(rc_of "$n") when the unit was unplugged, expected 74"
    before_drop=$(sed -n '1,/connection dropped/p' "$out/$n.dev.log" 2>/dev/null)
    case $before_drop in
    *"write page=15 "*) problem="${problem:-the unit did not drop off during the sixth write}" ;;
    *"write page=12 "*"connection dropped") ;;
    *) problem="${problem:-the unit did not drop off during the sixth write}" ;;
    esac
    ! has "$n" "Successfull" || problem="${problem:-success reported for a cut upgrade}"
    logged "$n" "plugged in, starts its bootloader" || problem="${problem:-the unit did not come back in its bootloader}"
    [ "$(rc_of "$n-again")" = 0 ] || problem="${problem:-the second $program: status $(rc_of "$n-again"), expected 0}"
    holds_image "$n" || problem="${problem:-after the second run the flash differs from the image}"
    verdict "$n" "a unit unplugged mid-write fails the run with 74; plugged back in, a second run completes it" "$problem"
}
