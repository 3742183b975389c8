#!/bin/busybox sh
# PID 1 of the test VM, from the initramfs run-vm.sh builds: loads the HID,
# 9p and USB modules, mounts the host's root read-only, again at HOST_AT
# inside it, and the run folder writable at RUN_AT (both under a tmpfs on
# /run, paths that do not depend on where the host keeps its folders), and
# runs the guest script chrooted into the host's root, so the build tree and
# the host's libraries are used as they are.
# It powers the VM off whatever happens; a line starting "vm-init: SKIP"
# tells run-vm.sh that this kernel cannot carry the test.  A USB module that
# will not load only leaves the USB paths out; the guest is told which.
#
# No -e: as PID 1 a failing command must still end in a message and a power-off.
set -u
/bin/busybox --install -s /bin
export PATH=/bin
# shellcheck disable=SC1091 # written by run-vm.sh into the initramfs
. /vm.conf # MODULES, USB_MODULES, HOST_AT, RUN_AT, GUEST, GUEST_ARGS, PATHS
export PATHS

say() { echo "vm-init: $*"; }
halt_vm() {
    sync
    poweroff -f
}
skip() {
    say "SKIP: $*"
    halt_vm
}
die() {
    say "FAIL: $*"
    halt_vm
}

mkdir -p /proc /sys /dev /host
mount -t proc proc /proc || die "cannot mount /proc"
mount -t sysfs sysfs /sys || die "cannot mount /sys"
mount -t devtmpfs devtmpfs /dev || die "cannot mount /dev"

# load NAME[:PARAM=VALUE]: the module from the initramfs, when it is there
# (else it is built in).  0 or 1.
load() {
    name=${1%%:*}
    params=
    case $1 in *:*) params=${1#*:} ;; esac
    [ -f "/modules/$name.ko" ] || return 0
    # shellcheck disable=SC2086 # params is empty or one word
    insmod "/modules/$name.ko" $params
}

for m in $MODULES; do
    load "$m" || die "insmod $m failed"
done
usb_missing=
for m in $USB_MODULES; do
    load "$m" || {
        usb_missing="the module ${m%%:*} does not load"
        break
    }
done

# Built in or loaded, uhid is a misc device; devtmpfs normally makes its node.
grep -qw uhid /proc/misc || skip "this kernel has no uhid"
[ -c /dev/uhid ] || mknod /dev/uhid c 10 "$(awk '$2 == "uhid" { print $1 }' /proc/misc)" ||
    skip "cannot make /dev/uhid"

mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose hostroot /host || die "cannot mount the host's root"
mount -t proc proc /host/proc || die "cannot mount /proc in the host's root"
mount -t sysfs sysfs /host/sys || die "cannot mount /sys in the host's root"
if [ -z "$usb_missing" ] && [ -d /host/sys/kernel/config ]; then
    mount -t configfs configfs /host/sys/kernel/config || usb_missing="configfs does not mount"
fi
mount -t devtmpfs devtmpfs /host/dev || die "cannot mount /dev in the host's root"
mount -t tmpfs tmpfs /host/run || die "cannot mount /run in the host's root"
mkdir -p "/host$HOST_AT" "/host$RUN_AT"
# The host's root alone, without the guest's mounts over it.
mount -o bind /host "/host$HOST_AT" || die "cannot mount the host's root at $HOST_AT"
mount -t 9p -o trans=virtio,version=9p2000.L,rw,cache=none results "/host$RUN_AT" || die "cannot mount the run folder"

say "booted in $(cut -d' ' -f1 /proc/uptime) s"
# shellcheck disable=SC2086 # GUEST_ARGS is a list of words without spaces
chroot /host /bin/sh "$GUEST" $GUEST_ARGS "$usb_missing" || say "guest script exited with status $?"
halt_vm
