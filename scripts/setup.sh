#!/bin/sh
# Installs the Debian packages a job needs: `setup.sh run` what building and
# running the programs and the simulated demo need, `setup.sh package` that
# and what packaging them needs, `setup.sh test` (the
# default) that and everything the tests, checks, fuzzing, benchmarks, VM
# test and package test need, `setup.sh windows` the cross compiler, wine
# and NSIS of the Windows build.  Safe to run again: it only calls apt-get
# when something is missing.
set -eu

RUN_PACKAGES="cmake g++ make pkg-config qtbase5-dev qttools5-dev qttools5-dev-tools libhidapi-dev libcbor-dev libudev-dev \
libsodium-dev"
TEST_PACKAGES="libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-tidy cppcheck clang-format \
libbenchmark-dev xvfb xauth xdotool x11-apps imagemagick desktop-file-utils appstream dpkg-dev file \
qemu-system-x86 busybox-static cpio udev time jq minisign postgresql libpq-dev zsh fish"

WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev cmake make pkg-config googletest nsis \
autoconf automake libtool xvfb xdotool imagemagick minisign"

case "${1:-test}" in
run) PACKAGES=$RUN_PACKAGES ;;
package) PACKAGES="$RUN_PACKAGES dpkg-dev" ;;
test) PACKAGES="$RUN_PACKAGES $TEST_PACKAGES" ;;
windows) PACKAGES=$WINDOWS_PACKAGES ;;
*)
    echo "usage: setup.sh [run|package|test|windows]" >&2
    exit 64
    ;;
esac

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
