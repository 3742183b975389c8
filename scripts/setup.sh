#!/bin/sh
# Installs the Debian packages that building, testing and the demos need.
# Safe to run again: it only calls apt-get when something is missing.
set -eu

PACKAGES="cmake g++ make pkg-config qtbase5-dev libhidapi-dev libgtest-dev libgmock-dev \
libcbor-dev clang libclang-rt-14-dev clang-tidy cppcheck clang-format libbenchmark-dev \
xvfb xauth xdotool x11-apps imagemagick desktop-file-utils appstream dpkg-dev file \
qemu-system-x86 busybox-static cpio udev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
