#!/bin/sh
# End to end, as a person would, with the keyboard alone: the real
# vesk-updater on an X server with the simulated Vesk preloaded.
#
# Two units: the window offers a choice; the second unit is chosen with the
# arrow key, an image is typed into the file dialog and "Upgrade" pressed;
# only the second unit's flash then holds the image.  Then one unit that
# refuses the verify: the window says why.  Every step waits for what it
# needs (the window, the dialog, the title, the file), within a bound,
# never for a fixed time.  Screenshots land in the output folder.
#
# usage: window_e2e.sh VESK_UPDATER LIBVESK_SIM OUTDIR
set -eu
updater=$1
sim=$2
out=$3

for tool in Xvfb xdotool import cmp; do
    command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done

rm -rf "$out" && mkdir -p "$out/config"
# Typed into the file dialog, which may open anywhere: the path is whole.
out=$(cd "$out" && pwd)
head -c $((40 * 128)) /dev/urandom >"$out/image.bin"

display=:$((90 + $$ % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
app=
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
export DISPLAY=$display
# The window remembers its last folder: here, not in the user's home.
export XDG_CONFIG_HOME="$out/config"
log="$out/updater.log"

fail() {
    echo "FAIL: $*"
    import -window root "$out/failure.png" 2>/dev/null || true
    echo "--- updater output"; cat "$log" 2>/dev/null || true
    exit 1
}

# until TENTHS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds, at most TENTHS times.
until_true() {
    tries=$1
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

window_titled() { xdotool search --name "$1" >/dev/null 2>&1; }
no_window_titled() { ! window_titled "$1"; }
id_of() { xdotool search --name "$1" 2>/dev/null | head -n 1; }
logged() { grep -q "$1" "$log"; }
holds_image() { cmp -s "$out/image.bin" "$1"; }

# start VAR=value...: the updater on the simulated bus those settings describe.
start() {
    [ -n "$app" ] && { kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; }
    : >"$log"
    env LD_PRELOAD="$sim" LC_ALL=C QT_QPA_PLATFORM=xcb "$@" stdbuf -oL "$updater" >"$log" 2>&1 &
    app=$!
}

# focus TITLE: the window with that title takes the keyboard.
focus() {
    w=$(id_of "$1")
    [ -n "$w" ] || return 1
    xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"
}

# choose_file: from "Load File" with the focus, types the image's path into
# the dialog and waits for the dialog to close.
choose_file() {
    xdotool key space
    until_true 100 window_titled '^Open File$' || fail "the file dialog did not open"
    focus '^Open File$' || true
    xdotool type --delay 5 "$out/image.bin"
    xdotool key Return
    until_true 100 no_window_titled '^Open File$' || fail "the file dialog did not accept the path"
}

until_true 100 xdotool getmouselocation || fail "the X server did not start"

# --- two units, the second chosen with the keyboard ----------------------
start VESK_SIM_UNITS="app;flash-out=$out/flash1.bin,app;version=2.0.1;flash-out=$out/flash2.bin"
until_true 150 window_titled '^Vesk One v1\.2\.3$' || fail "no window holding the first unit"
echo "PASS: with two units the window holds the first"
win=$(id_of '^Vesk One v1\.2\.3$')
import -window "$win" "$out/chooser.png"

focus '^Vesk One v1\.2\.3$' || fail "the window cannot take the keyboard"
# "Load File" has the focus first; "Upgrade" is disabled without a file,
# so Tab goes on to the chooser, and the arrow picks the next unit.
xdotool key Tab Down
until_true 100 window_titled '^Vesk One v2\.0\.1$' || fail "the second unit was not chosen"
echo "PASS: the second unit chosen with the keyboard"

xdotool key shift+Tab
choose_file
echo "PASS: image chosen in the dialog"
focus '^Vesk One v2\.0\.1$' || true
xdotool key Tab space
until_true 100 window_titled '^Upgrading$' || fail "the title did not say \"Upgrading\""
echo "PASS: upgrade started"
until_true 300 logged "Upgrade Successfull" || fail "the upgrade did not succeed"
until_true 100 holds_image "$out/flash2.bin" || fail "the second unit's flash does not hold the image"
until_true 100 window_titled '^Vesk One v2\.0\.1$' || fail "the title did not show the unit after the upgrade"
[ ! -s "$out/flash1.bin" ] || fail "the first unit's flash was written"
logged "Upgrade Failed" && fail "an upgrade failed"
import -window "$win" "$out/upgraded.png"
echo "PASS: only the chosen unit's flash holds the image"

# --- a unit that refuses the verify: the reason line ---------------------
start VESK_SIM_MODE=bootloader VESK_SIM_FAULT=verify-fail
until_true 150 window_titled '^Bootloader$' || fail "no window holding the bootloader"
focus '^Bootloader$' || fail "the window cannot take the keyboard"
choose_file
focus '^Bootloader$' || true
xdotool key Tab space
until_true 300 logged "Upgrade Failed" || fail "the upgrade did not fail"
until_true 100 window_titled '^Bootloader$' || fail "the window did not hold the unit again"
import -window "$(id_of '^Bootloader$')" "$out/reason.png"
echo "PASS: a failed upgrade, its reason shown"
echo "screenshots: $out/chooser.png $out/upgraded.png $out/reason.png"
