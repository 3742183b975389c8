#!/bin/sh
# End to end, as a person would: the real vesk-updater on an X server with
# the simulated Vesk preloaded.  It waits for the window, presses
# "Load File", types the image path into the dialog, presses "Upgrade",
# and checks that the simulated flash holds the image and that the title
# shows the device again.  Screenshots land in the output folder.
#
# usage: window_e2e.sh VESK_UPDATER LIBVESK_SIM OUTDIR
set -eu
updater=$1
sim=$2
out=$3

for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done

rm -rf "$out" && mkdir -p "$out"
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

fail() {
    echo "FAIL: $*"
    import -window root "$out/failure.png" 2>/dev/null || true
    echo "--- updater output"; cat "$out/updater.log" || true
    exit 1
}

# waits up to $2 tenths of a second for a window whose title matches $1
wait_window() {
    i=0
    while [ "$i" -lt "$2" ]; do
        w=$(xdotool search --name "$1" 2>/dev/null | head -n 1) || true
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

i=0
until xdotool getmouselocation >/dev/null 2>&1; do
    i=$((i + 1)); [ "$i" -lt 100 ] || fail "the X server did not start"; sleep 0.1
done

LD_PRELOAD=$sim VESK_SIM_MODE=app VESK_SIM_VERSION=1.2.3 VESK_SIM_FLASH_OUT="$out/flash.bin" \
    QT_QPA_PLATFORM=xcb stdbuf -oL "$updater" >"$out/updater.log" 2>&1 &
app=$!

win=$(wait_window '^Vesk One v1\.2\.3$' 150) || fail "no window titled with the simulated version"
echo "PASS: window shows \"Vesk One v1.2.3\""
sleep 0.5
import -window "$win" "$out/connected.png"

xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
# "Load File" has the focus first; Space presses it.
xdotool key --window "$win" space
dialog=$(wait_window '^Open File$' 100) || fail "the file dialog did not open"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
sleep 0.3
xdotool type --delay 5 "$out/image.bin"
xdotool key Return
sleep 0.5
xdotool search --name '^Open File$' >/dev/null 2>&1 && fail "the file dialog did not accept the path"
echo "PASS: image chosen in the dialog"

xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key --window "$win" Tab space
wait_window '^Upgrading$' 100 >/dev/null || fail "the title did not say \"Upgrading\""
echo "PASS: upgrade started"
i=0
until grep -q "Upgrade Successfull" "$out/updater.log"; do
    i=$((i + 1)); [ "$i" -lt 300 ] || fail "the upgrade did not succeed"; sleep 0.1
done
cmp "$out/image.bin" "$out/flash.bin" || fail "the simulated flash differs from the image"
wait_window '^Vesk One v1\.2\.3$' 100 >/dev/null || fail "the title did not show the device after the upgrade"
sleep 0.5
import -window "$win" "$out/upgraded.png"
echo "PASS: the simulated flash holds the image and the window shows the device again"
echo "screenshots: $out/connected.png $out/upgraded.png"
