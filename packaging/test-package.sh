#!/bin/sh
# shellcheck disable=SC2016,SC2317 # checks run through check(); sh -c bodies expand in the child
# Builds the Debian package, looks inside it, installs it, runs what it
# installed, removes it again and checks that nothing of it is left.
#
#   sh packaging/test-package.sh [BUILD_FOLDER]     (default: build-pkg/)
#
# Installing needs root; as anyone else only the package's contents are
# checked and the script ends with 77 (skipped).  A vesk-updater package
# found installed at the start is purged first; the machine is left without
# it, and without any package the install pulled in.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build-pkg"}
pkg=vesk-updater
version=$(sed -n 's/^project(vesk-updater VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
tmp=$(mktemp -d)
passed=0
failed=0
installed_here=no
updater_pid=

say() { echo "test-package: $*"; }
pass() {
    echo "PASS: $1"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL: $1"
    failed=$((failed + 1))
}
# check DESCRIPTION COMMAND...: the command's output is shown only when it fails.
check() {
    what=$1
    shift
    if "$@" >"$tmp/check.out" 2>&1; then
        pass "$what"
    else
        fail "$what"
        sed 's/^/    /' "$tmp/check.out"
    fi
}
is_installed() {
    dpkg-query -W -f='${db:Status-Status}\n' "$pkg" 2>/dev/null | grep -qv '^not-installed$'
}
installed_packages() {
    dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | sed -n 's/^installed //p' | sort
}
cleanup() {
    if [ -n "$updater_pid" ]; then
        kill "$updater_pid" 2>/dev/null || true
        wait "$updater_pid" 2>/dev/null || true
    fi
    if [ "$installed_here" = yes ] && is_installed; then
        say "purging $pkg after an interrupted run"
        DEBIAN_FRONTEND=noninteractive apt-get purge -y "$pkg" >/dev/null 2>&1 || dpkg --purge "$pkg" >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

finish() {
    say "$passed passed, $failed failed"
    [ "$failed" -eq 0 ] || exit 1
    exit "${1:-0}"
}

# --- the package file -------------------------------------------------------

say "building the package (log: $out/build.log)"
if ! sh "$root/packaging/build-deb.sh" "$out" >"$tmp/build-deb.out"; then
    cat "$tmp/build-deb.out"
    fail "packaging/build-deb.sh builds the package"
    finish
fi
deb=$(tail -n 1 "$tmp/build-deb.out")
check "file name is ${pkg}_${version}_amd64.deb" test "$(basename "$deb")" = "${pkg}_${version}_amd64.deb"

dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's,/$,,' >"$tmp/all-paths"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$tmp/files"
cat >"$tmp/files-expected" <<EOF
./usr/bin/vesk-flash
./usr/bin/vesk-updater
./usr/lib/udev/rules.d/70-vesk.rules
./usr/share/applications/vesk-updater.desktop
./usr/share/bash-completion/completions/vesk-flash
./usr/share/bash-completion/completions/vesk-updater
./usr/share/doc/vesk-updater/copyright
./usr/share/fish/vendor_completions.d/vesk-flash.fish
./usr/share/icons/hicolor/scalable/apps/vesk-updater.svg
./usr/share/man/man1/vesk-flash.1.gz
./usr/share/man/man1/vesk-updater.1.gz
./usr/share/metainfo/org.vesk.Updater.metainfo.xml
./usr/share/vesk-updater/translations/vesk-updater_de.qm
./usr/share/zsh/vendor-completions/_vesk-flash
EOF
check "the package holds exactly the programs and their files, nothing from the simulator or tests" \
    diff -u "$tmp/files-expected" "$tmp/files"

keys_folder_shipped() { grep -qx "./etc/vesk-updater/keys.d" "$tmp/all-paths"; }
check "the system's key folder is shipped, empty" keys_folder_shipped

field_is() { test "$(dpkg-deb -f "$deb" "$1")" = "$2"; }
depends_on() { dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -q "^ *$1\( \|$\)"; }
not_empty() { test -n "$(dpkg-deb -f "$deb" "$1")"; }
check "control: Package is $pkg" field_is Package "$pkg"
check "control: Version is $version" field_is Version "$version"
check "control: Architecture is amd64" field_is Architecture amd64
check "control: Section is utils" field_is Section utils
for lib in libqt5widgets5 libhidapi-hidraw0 libc6; do
    check "control: Depends names $lib" depends_on "$lib"
done
for field in Maintainer Description; do
    check "control: $field is set" not_empty "$field"
done

dpkg-deb -x "$deb" "$tmp/root"
files="$tmp/root/usr/share"
check "desktop entry passes desktop-file-validate" \
    desktop-file-validate "$files/applications/vesk-updater.desktop"
check "metainfo passes appstreamcli validate (offline)" \
    appstreamcli validate --no-net "$files/metainfo/org.vesk.Updater.metainfo.xml"
copyright_ok() { head -n 1 "$1" | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$"; }
check "copyright is in Debian's machine-readable format" copyright_ok "$files/doc/vesk-updater/copyright"
check "icon is an SVG" sh -c 'file -b "$1" | grep -q "SVG"' sh "$files/icons/hicolor/scalable/apps/vesk-updater.svg"
# A compiled Qt catalogue starts with its magic number.
qm_ok() { test "$(head -c 16 "$1" | od -An -tx1 | tr -d ' \n')" = "3cb86418caef9c95cd211cbf60a1bddd"; }
check "German catalogue is a compiled Qt translation" qm_ok "$files/vesk-updater/translations/vesk-updater_de.qm"

# A page passes when it is valid gzip, groff has nothing to warn about, and
# it has the sections a reader looks for.
man_page_ok() {
    page=$1
    shift
    gzip -t "$page" || return 1
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    if [ -n "$warnings" ]; then
        echo "$warnings"
        return 1
    fi
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
    for want in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" PERMISSIONS FILES /usr/lib/udev/rules.d/70-vesk.rules \
        LD_PRELOAD VESK_SIM_MODE "$@"; do
        if ! printf '%s\n' "$text" | grep -qF -- "$want"; then
            echo "missing: $want"
            return 1
        fi
    done
}
check "man page vesk-flash(1)" man_page_ok "$files/man/man1/vesk-flash.1.gz" 64 66 69 74 --version
check "man page vesk-updater(1)" man_page_ok "$files/man/man1/vesk-updater.1.gz" QT_QPA_PLATFORM

# The rule must run before 71-seat.rules and 73-seat-late.rules act on the
# uaccess tag, and its device pattern must take both personalities on the
# USB bus (real or uhid) and nothing else.  udev matches globs like the shell.
rules="$tmp/root/usr/lib/udev/rules.d/70-vesk.rules"
sorts_before_seat_rules() {
    test "$(printf '%s\n' 71-seat.rules 70-vesk.rules | LC_ALL=C sort | head -n 1)" = 70-vesk.rules
}
check "udev rule sorts before 71-seat.rules" sorts_before_seat_rules
rule_pattern_ok() {
    grep -v '^ *#' "$rules" | grep -v '^ *$' >"$tmp/rule-lines"
    test "$(wc -l <"$tmp/rule-lines")" -eq 1 || return 1
    grep -q 'SUBSYSTEM=="hidraw"' "$tmp/rule-lines" || return 1
    grep -q 'TAG+="uaccess"' "$tmp/rule-lines" || return 1
    pattern=$(sed -n 's/.*KERNELS=="\([^"]*\)".*/\1/p' "$tmp/rule-lines")
    while read -r name want; do
        # shellcheck disable=SC2254
        case $name in $pattern) got=match ;; *) got=no ;; esac
        if [ "$got" != "$want" ]; then
            echo "$name: expected $want, got $got (pattern $pattern)"
            return 1
        fi
    done <<EOF
0003:20A0:0007.0001 match
0003:20A0:0008.001F match
0003:20A0:0009.0001 no
0003:20A1:0008.0001 no
0005:20A0:0008.0001 no
0003:20a0:0008.0001 no
hidraw0 no
EOF
}
check "udev rule tags hidraw of 20A0:0007 and 20A0:0008 on USB with uaccess, nothing else" rule_pattern_ok

# --- installed --------------------------------------------------------------

if [ "$(id -u)" -ne 0 ]; then
    say "SKIP: installing the package needs root"
    finish 77
fi

if is_installed; then
    say "$pkg is already installed: purging it first"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y "$pkg" >"$tmp/apt.log" 2>&1
fi

# Folders the package would create, so that the removal can be seen to
# take them away again.
: >"$tmp/new-dirs"
while read -r path; do
    path=${path#.}
    [ -n "$path" ] && [ ! -e "$path" ] && echo "$path" >>"$tmp/new-dirs"
done <"$tmp/all-paths"
installed_packages >"$tmp/packages-before"

installed_here=yes
check "apt-get install ./$(basename "$deb")" \
    env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb"
if ! is_installed; then
    fail "$pkg is installed"
    finish
fi

files_present() {
    while read -r path; do
        test -f "${path#.}" || {
            echo "missing: ${path#.}"
            return 1
        }
    done <"$tmp/files"
}
check "every file of the package is on disk" files_present
check "man -w finds vesk-flash(1)" sh -c 'test "$(man -w vesk-flash)" = /usr/share/man/man1/vesk-flash.1.gz'
check "/usr/bin/vesk-flash --version says $version" sh -c 'test "$(/usr/bin/vesk-flash --version)" = "vesk-flash $1"' sh "$version"

# Exit codes of the installed vesk-flash: no device is attached here.
printf 'image' >"$tmp/image.bin"
while read -r want args; do
    eval "set -- $args"
    rc=0
    /usr/bin/vesk-flash "$@" </dev/null >"$tmp/flash.out" 2>&1 || rc=$?
    shown=$(printf '%s' "${args:-(no arguments)}" | sed "s,$tmp/,,g")
    if [ "$rc" -eq "$want" ]; then
        pass "vesk-flash $shown exits $want"
    else
        fail "vesk-flash $shown exits $want (got $rc)"
        sed 's/^/    /' "$tmp/flash.out"
    fi
done <<EOF
64
64 --bogus
64 "$tmp/image.bin" extra
66 "$tmp/missing.bin"
69 "$tmp/image.bin"
EOF

check "the package build needs no libcbor" sh -c '! grep -q LIBCBOR "$1/CMakeCache.txt"' sh "$out"
check "the installed programs do not link libcbor" \
    sh -c '! objdump -p /usr/bin/vesk-flash /usr/bin/vesk-updater | grep -q "NEEDED.*libcbor"'

# The simulated device in front of the installed programs, as the manual
# pages show it.  The package does not build it: the main build's, or one
# made here.
sim="$root/build/sim/libvesk-sim.so"
if [ ! -f "$sim" ]; then
    cmake -S "$root" -B "$tmp/sim-build" -DBUILD_TESTING=OFF -DVESK_BUILD_SIM=ON -DVESK_BUILD_APP=OFF >/dev/null
    cmake --build "$tmp/sim-build" --target vesk_sim_preload -j"${JOBS:-2}" >/dev/null
    sim="$tmp/sim-build/sim/libvesk-sim.so"
fi
head -c 1536 /dev/zero | tr '\000' '\132' >"$tmp/firmware.bin"
check "installed vesk-flash flashes the simulated Vesk" sh -c '
    LD_PRELOAD="$1" VESK_SIM_MODE=app VESK_SIM_RESET_DELAY_MS=50 VESK_SIM_FLASH_OUT="$2/flash-out.bin" \
        /usr/bin/vesk-flash "$2/firmware.bin" && cmp "$2/firmware.bin" "$2/flash-out.bin"' sh "$sim" "$tmp"

# The window under the offscreen platform: it must still be running when the
# wanted line has appeared on its standard output (line-buffered through
# stdbuf, since it is killed, not closed).  Waits at most 20 s, usually well
# under one.
updater_prints() {
    want=$1
    shift
    : >"$tmp/updater.out"
    env QT_QPA_PLATFORM=offscreen "$@" stdbuf -oL /usr/bin/vesk-updater >"$tmp/updater.out" 2>"$tmp/updater.err" &
    updater_pid=$!
    tries=0
    while ! grep -q "$want" "$tmp/updater.out" && [ "$tries" -lt 200 ]; do
        kill -0 "$updater_pid" 2>/dev/null || break
        sleep 0.1
        tries=$((tries + 1))
    done
    alive=no
    kill -0 "$updater_pid" 2>/dev/null && alive=yes
    kill "$updater_pid" 2>/dev/null || true
    wait "$updater_pid" 2>/dev/null || true
    updater_pid=
    if [ "$alive" = yes ] && grep -q "$want" "$tmp/updater.out"; then
        return 0
    fi
    echo "still running: $alive; standard output, then standard error:"
    cat "$tmp/updater.out" "$tmp/updater.err"
    return 1
}
check "installed vesk-updater runs offscreen and reports: no device found" updater_prints "no device found"
check "installed vesk-updater finds the simulated Vesk" updater_prints "Vesk found" \
    LD_PRELOAD="$sim" VESK_SIM_MODE=app

# udevadm verify came with systemd 254.  Before it, `udevadm test` on a
# device that does not exist still reads every rules file and reports each
# line it cannot parse as FILE:LINE before it gives up on the device, and it
# changes nothing on the way.
rule=/usr/lib/udev/rules.d/70-vesk.rules
if udevadm verify --help >/dev/null 2>&1; then
    check "udevadm verify $rule" udevadm verify "$rule"
else
    rule_parses() {
        udevadm test /sys/nonexistent-vesk-probe >"$tmp/udev-test.out" 2>&1 || true
        grep -qF "Reading rules file: $rule" "$tmp/udev-test.out" || {
            echo "udevadm test did not read $rule:"
            cat "$tmp/udev-test.out"
            return 1
        }
        if grep -F "$rule:" "$tmp/udev-test.out"; then
            return 1
        fi
    }
    check "udev parses $rule without complaint (udevadm test; no udevadm verify here)" rule_parses
fi

# --- removed ----------------------------------------------------------------

check "apt-get purge $pkg" env DEBIAN_FRONTEND=noninteractive apt-get purge -y "$pkg"
not_installed() { ! is_installed; }
check "$pkg is no longer installed" not_installed
nothing_left() {
    left=0
    while read -r path; do
        if [ -e "${path#.}" ]; then
            echo "left behind: ${path#.}"
            left=1
        fi
    done <"$tmp/files"
    while read -r path; do
        if [ -e "$path" ]; then
            echo "folder left behind: $path"
            left=1
        fi
    done <"$tmp/new-dirs"
    return "$left"
}
check "nothing the package installed is left, files or new folders" nothing_left

# Anything the install pulled in goes too, so the machine ends as it began.
installed_packages >"$tmp/packages-after"
pulled=$(comm -13 "$tmp/packages-before" "$tmp/packages-after" | tr '\n' ' ')
if [ -n "$pulled" ]; then
    say "removing what the install pulled in: $pulled"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y $pulled >"$tmp/apt.log" 2>&1 || cat "$tmp/apt.log"
fi
installed_here=no

finish
