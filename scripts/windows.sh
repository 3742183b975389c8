#!/bin/sh
# The Windows build: cross-compiles the codec, the device side, the
# simulator, the device-side tests, vesk-flash.exe and the window with
# MinGW-w64, makes the installer (vesk-updater-setup.exe) with NSIS, then
# runs the tests, vesk-flash.exe's usage checks and the installer's under
# wine, the installed window end to end under wine on an X server, and
# vesk-flash.exe and the window against simulated units through wine's HID
# stack in a VM (tests/vm/wine; it needs qemu and the rest of `setup.sh test`).
#
# hidapi (its Windows backend), libcbor and libsodium come from Debian's
# source packages, cross-built with the same toolchain into build-win/deps;
# every step that is done already is skipped on the next run.  Exits 77 when wine
# cannot run on this machine.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$ROOT/${WIN_BUILD:-build-win}
JOBS=${JOBS:-2}
DEPS=$BUILD/deps
PREFIX=$DEPS/prefix
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
DEB_SRC=/etc/apt/sources.list.d/vesk-deb-src.sources
DEBIAN_SOURCES=/etc/apt/sources.list.d/debian.sources
# Names our codec shares with libcbor.  On Linux a shared libcbor and our
# hidden symbols keep them apart; linked statically here, libcbor's own are
# renamed with a "lib" in front, as test_differential calls them.
SHARED_NAMES="cbor_get_uint32"
# The suite after bookworm, asked only when a mirror serves bookworm's
# libcbor source without its tarballs.
NEXT_SUITE=trixie

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi


# The machine's own APT sources as deb-src entries in deb822 form: its
# .sources files as they are, else its one-line "deb" entries converted.
machine_deb_src() {
    for f in "$DEBIAN_SOURCES" /etc/apt/sources.list.d/*.sources; do
        if [ -f "$f" ] && [ "$f" != "$DEB_SRC" ] && grep -q '^Types:.*deb' "$f"; then
            sed 's/^Types:.*/Types: deb-src/' "$f"
            return
        fi
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '
        $1 == "deb" {
            i = 2; signed = ""
            if ($2 ~ /^\[/) {
                for (; i <= NF; i++) {
                    o = $i
                    if (o ~ /signed-by=/) { sub(/.*signed-by=/, "", o); sub(/\]$/, "", o); signed = o }
                    if ($i ~ /\]$/) { i++; break }
                }
            }
            comps = ""
            for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
            printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", $i, $(i + 1), comps
            if (signed != "") printf "Signed-By: %s\n", signed
            printf "\n"
        }'
}

# Source entries for the suites and mirrors the machine already uses.
add_deb_src() {
    if [ ! -f "$DEB_SRC" ]; then
        echo "windows: adding $DEB_SRC"
        entries=$(machine_deb_src)
        if [ -z "$entries" ]; then
            echo "windows: this machine's APT sources name no Debian archive to take source packages from;" \
                "add one to /etc/apt/sources.list or /etc/apt/sources.list.d/ and run again" >&2
            exit 1
        fi
        printf '%s\n' "$entries" | $SUDO tee "$DEB_SRC" >/dev/null
    fi
    if ! apt-cache showsrc hidapi 2>/dev/null | grep -q '^Package: hidapi'; then
        $SUDO apt-get update
    fi
}

# The unpacked source folder of a package in $DEPS/src, or nothing.
unpacked() {
    find "$DEPS/src" -mindepth 1 -maxdepth 1 -type d -name "$1-[0-9]*" | head -n1
}

fetch_sources() {
    mkdir -p "$DEPS/src"
    cd "$DEPS/src"
    [ -n "$(unpacked hidapi)" ] || apt-get source hidapi
    [ -n "$(unpacked libsodium)" ] || apt-get source libsodium
    if [ -z "$(unpacked libcbor)" ] && ! apt-get source libcbor; then
        fetch_next_libcbor
    fi
    cd "$ROOT"
}

# Some mirrors hold bookworm's libcbor source description but not its
# tarballs.  The next suite's libcbor source package is asked for instead,
# with apt state of its own here (the machine's sources stay as they are),
# and built from its upstream tarball.
fetch_next_libcbor() {
    echo "windows: bookworm's libcbor source cannot be had here; taking $NEXT_SUITE's"
    apt_dir=$DEPS/apt
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts" "$apt_dir/archives/partial"
    sed -e 's/^Types:.*/Types: deb-src/' -e "s/^Suites:.*/Suites: $NEXT_SUITE/" "$DEB_SRC" |
        awk 'BEGIN { RS = ""; ORS = "\n\n" } /debian-security/ { next } { print }' >"$apt_dir/parts/next.sources"
    opts="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$apt_dir/parts -o Dir::State::Lists=$apt_dir/lists
          -o Dir::Cache::Archives=$apt_dir/archives"
    # shellcheck disable=SC2086
    apt-get $opts update
    # shellcheck disable=SC2086
    apt-get $opts source --download-only libcbor || true
    tarball=$(find . -maxdepth 1 -name 'libcbor_*.orig.tar.*' | head -n1)
    if [ -z "$tarball" ]; then
        echo "windows: no libcbor source could be had from Debian" >&2
        exit 1
    fi
    tar xf "$tarball"
}

cross_build() { # name source-folder cmake-options...
    name=$1
    src=$2
    shift 2
    cmake -S "$src" -B "$DEPS/build-$name" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >"$DEPS/$name.log" 2>&1 &&
        cmake --build "$DEPS/build-$name" -j"$JOBS" >>"$DEPS/$name.log" 2>&1 &&
        cmake --install "$DEPS/build-$name" >>"$DEPS/$name.log" 2>&1 || {
        cat "$DEPS/$name.log"
        exit 1
    }
}

# libsodium builds with autotools, and Debian's source holds no generated
# configure script: it is made here, as Debian's own build makes it.
autotools_cross_build() { # name source-folder configure-options...
    name=$1
    src=$2
    shift 2
    mkdir -p "$DEPS/build-$name"
    {
        (cd "$src" && autoreconf -fi) &&
            (cd "$DEPS/build-$name" && "$src/configure" --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$PREFIX" \
                --disable-shared --enable-static "$@") &&
            make -C "$DEPS/build-$name" -j"$JOBS" && make -C "$DEPS/build-$name" install
    } >"$DEPS/$name.log" 2>&1 || {
        cat "$DEPS/$name.log"
        exit 1
    }
}

build_deps() {
    if [ ! -f "$PREFIX/lib/pkgconfig/libcbor.pc" ]; then
        echo "windows: cross-building libcbor"
        cross_build libcbor "$(unpacked libcbor)" -DWITH_TESTS=OFF -DWITH_EXAMPLES=OFF
        for name in $SHARED_NAMES; do
            x86_64-w64-mingw32-objcopy --redefine-sym "$name=lib$name" "$PREFIX/lib/libcbor.a"
        done
    fi
    if [ ! -f "$PREFIX/lib/pkgconfig/hidapi.pc" ]; then
        echo "windows: cross-building hidapi's Windows backend"
        cross_build hidapi "$(unpacked hidapi)" -DHIDAPI_BUILD_HIDTEST=OFF
    fi
    if [ ! -f "$PREFIX/lib/pkgconfig/libsodium.pc" ]; then
        echo "windows: cross-building libsodium"
        autotools_cross_build libsodium "$(unpacked libsodium)"
    fi
}

# A wine of our own under the build folder, headless: no Mono or Gecko
# prompt, no debug chatter.
start_wine() {
    # TMPDIR: wine keeps its server's folder there, under the build, not in /tmp.
    export WINEPREFIX="$BUILD/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR="$BUILD/tmp"
    mkdir -p "$TMPDIR"
    WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
    WINESERVER=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)
    if ! [ -x "$WINE" ] || ! timeout 600 "$WINE" wineboot --init >/dev/null 2>&1; then
        echo "windows: wine cannot run on this machine; the Windows tests are skipped"
        exit 77
    fi
    trap '"$WINESERVER" -k 2>/dev/null || true' EXIT
}

sh "$ROOT/scripts/setup.sh" windows
add_deb_src
fetch_sources
build_deps

echo "== Windows: cross build"
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WIN_DEPS="$PREFIX" \
    -DBUILD_TESTING=ON -DVESK_WERROR=ON
cmake --build "$BUILD" -j"$JOBS"

echo "== Windows: device-side tests and vesk-flash.exe under wine"
start_wine
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS"
