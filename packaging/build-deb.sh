#!/bin/sh
# Builds the Debian package vesk-updater_<version>_amd64.deb into build-pkg/
# at the top of the source tree (or into the folder given as $1) and prints
# its path as the last line.  The build's own output goes to build.log there.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build-pkg"}
jobs=${JOBS:-2}

# Only what the build needs, and dpkg-dev, with which cpack works out the
# dependencies: the test tools are not needed to make a package.
sh "$root/scripts/setup.sh" package
mkdir -p "$out"
log="$out/build.log"
: >"$log"

step() {
    echo "build-deb: $1"
    shift
    if ! "$@" >>"$log" 2>&1; then
        echo "build-deb: failed: $*" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
}

# What ships: no tests and no simulator, so neither libcbor nor GoogleTest.
step "configuring in $out" cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DVESK_BUILD_SIM=OFF
step "building" cmake --build "$out" -j"$jobs"
rm -f "$out"/vesk-updater_*.deb
step "packaging" cpack -G DEB --config "$out/CPackConfig.cmake" -B "$out"

set -- "$out"/vesk-updater_*_amd64.deb
if [ ! -f "$1" ]; then
    echo "build-deb: no vesk-updater_*_amd64.deb in $out" >&2
    exit 1
fi
echo "$1"
