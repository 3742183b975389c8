#!/bin/sh
# End to end, as a person would, with the keyboard alone: the real
# vesk-updater on an X server with the simulated Vesk preloaded.
#
# Two units: the window offers a choice; the second unit is chosen with the
# arrow key, an image is typed into the file dialog and "Upgrade" pressed;
# only the second unit's flash then holds the image.  Then one unit that
# refuses the verify: the window says why.  Every step waits for what it
# needs (the window, the dialog, the title, the file), never for a fixed
# time, within a bound that catches a hang: sized for two cores busy with
# other work (the VM test, a sanitizer build), it costs nothing otherwise.
# A step that gives up says what it waited for and how long, and shows the
# window's log and the windows on the display.  Screenshots land in the
# output folder.
#
# usage: window_e2e.sh VESK_UPDATER LIBVESK_SIM OUTDIR
set -eu
updater=$1
sim=$2
out=$3

# Bounds, in seconds: an X server or a window to start and show a unit (a
# second or two on an idle machine), a dialog or a title to follow a key,
# an upgrade of 40 pages to end (a few seconds).
START_SEC=90
STEP_SEC=60
UPGRADE_SEC=120

for tool in Xvfb xdotool import cmp timeout; do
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
# Its history of flashes too.
export XDG_STATE_HOME="$out/state"
log="$out/updater.log"

# The windows on the display that have a title, with their ids.
windows() {
    ids=$(timeout 10 xdotool search --name '.' 2>/dev/null) || true
    [ -n "$ids" ] || echo "  (none)"
    for w in $ids; do
        echo "  $w \"$(timeout 10 xdotool getwindowname "$w" 2>/dev/null)\""
    done
}

fail() {
    echo "FAIL: $*"
    timeout 30 import -window root "$out/failure.png" 2>/dev/null || true
    echo "--- the window's log, its last 40 lines ($log)"
    tail -n 40 "$log" 2>/dev/null || true
    echo "--- the windows on the display (xdotool search)"
    windows
    echo "--- a screenshot of the display: $out/failure.png"
    exit 1
}

# until_true SECONDS WHAT COMMAND...: runs COMMAND every tenth of a second
# until it succeeds; fails the test, naming WHAT and the bound, when it has
# not within SECONDS.
until_true() {
    bound=$1 what=$2
    shift 2
    end=$(($(date +%s) + bound))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$end" ] || fail "$what: waited $bound s for: $*"
        sleep 0.1
    done
}

window_titled() { timeout 10 xdotool search --name "$1" >/dev/null 2>&1; }
no_window_titled() { ! window_titled "$1"; }
id_of() { timeout 10 xdotool search --name "$1" 2>/dev/null | head -n 1; }
logged() { grep -q "$1" "$log"; }
holds_image() { cmp -s "$out/image.bin" "$1"; }
# The window ended: gone, or a zombie until it is waited for.
app_gone() {
    case $(ps -o stat= -p "$app" 2>/dev/null) in
    "" | Z*) return 0 ;;
    esac
    return 1
}

# start VAR=value...: the updater on the simulated bus those settings describe.
start() {
    if [ -n "$app" ]; then
        kill "$app" 2>/dev/null || true
        until_true "$STEP_SEC" "the window did not end on SIGTERM" app_gone
        wait "$app" 2>/dev/null || true
    fi
    : >"$log"
    env LD_PRELOAD="$sim" LC_ALL=C QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="vesk.window.fit.debug=true" "$@" \
        stdbuf -oL "$updater" >"$log" 2>&1 &
    app=$!
}

# focus TITLE: the window with that title takes the keyboard.
focus() {
    w=$(id_of "$1")
    [ -n "$w" ] || return 1
    timeout "$STEP_SEC" xdotool windowactivate --sync "$w" 2>/dev/null ||
        timeout "$STEP_SEC" xdotool windowfocus --sync "$w"
}

# choose_file: from "Load File" with the focus, types the image's path into
# the dialog and waits for the dialog to close.
choose_file() {
    xdotool key space
    until_true "$STEP_SEC" "the file dialog did not open" window_titled '^Open File$'
    focus '^Open File$' || true
    xdotool type --delay 5 "$out/image.bin"
    xdotool key Return
    until_true "$STEP_SEC" "the file dialog did not accept the path" no_window_titled '^Open File$'
}

until_true "$START_SEC" "the X server did not start" xdotool getmouselocation

# --- two units, the second chosen with the keyboard ----------------------
start VESK_SIM_UNITS="app;flash-out=$out/flash1.bin,app;version=2.0.1;flash-out=$out/flash2.bin"
until_true "$START_SEC" "no window holding the first unit" window_titled '^Vesk One v1\.2\.3$'
echo "PASS: with two units the window holds the first"
win=$(id_of '^Vesk One v1\.2\.3$')
import -window "$win" "$out/chooser.png"

focus '^Vesk One v1\.2\.3$' || fail "the window cannot take the keyboard"
# "Load File" has the focus first; "Upgrade" is disabled without a file,
# so Tab goes on to the chooser, and the arrow picks the next unit.
xdotool key Tab Down
until_true "$STEP_SEC" "the second unit was not chosen" window_titled '^Vesk One v2\.0\.1$'
echo "PASS: the second unit chosen with the keyboard"

xdotool key shift+Tab
choose_file
echo "PASS: image chosen in the dialog"
focus '^Vesk One v2\.0\.1$' || true
xdotool key Tab space
until_true "$STEP_SEC" "the title did not say \"Upgrading\"" window_titled '^Upgrading$'
echo "PASS: upgrade started"
until_true "$UPGRADE_SEC" "the upgrade did not succeed" logged "Upgrade Successfull"
until_true "$STEP_SEC" "the second unit's flash does not hold the image" holds_image "$out/flash2.bin"
until_true "$STEP_SEC" "the title did not show the unit after the upgrade" window_titled '^Vesk One v2\.0\.1$'
[ ! -s "$out/flash1.bin" ] || fail "the first unit's flash was written"
logged "Upgrade Failed" && fail "an upgrade failed"
import -window "$win" "$out/upgraded.png"
echo "PASS: only the chosen unit's flash holds the image"
history="$out/state/vesk-updater/history.ndjson"
[ "$(jq -r '"\(.program) \(.serial) \(.version_before) \(.result)"' "$history" 2>/dev/null)" = \
    "vesk-updater VSIM00000002 2.0.1 flashed" ] || fail "the history holds no line of the flash: $(cat "$history" 2>&1)"
echo "PASS: the flash is in the history"

# --- a unit that refuses the verify: the reason line ---------------------
start VESK_SIM_MODE=bootloader VESK_SIM_FAULT=verify-fail
until_true "$START_SEC" "no window holding the bootloader" window_titled '^Bootloader$'
focus '^Bootloader$' || fail "the window cannot take the keyboard"
choose_file
focus '^Bootloader$' || true
xdotool key Tab space
until_true "$UPGRADE_SEC" "the upgrade did not fail" logged "Upgrade Failed"
until_true "$STEP_SEC" "the window did not hold the unit again" window_titled '^Bootloader$'
until_true "$STEP_SEC" "the reason line was not laid out" logged "reason line: needs"
import -window "$(id_of '^Bootloader$')" "$out/reason.png"
# The last layout of the reason line: every line of it shown.
fit=$(grep "reason line: needs" "$log" | tail -n 1)
needs=$(echo "$fit" | sed 's/.*needs \([0-9]*\) px.*/\1/')
has=$(echo "$fit" | sed 's/.*has \([0-9]*\) px.*/\1/')
[ "$has" -ge "$needs" ] || fail "the reason line is cut: $fit"
echo "PASS: a failed upgrade, its reason shown whole ($fit)"

# --- the window's size: its title whole, at least 360 px wide ------------
width=$(timeout 10 xdotool getwindowgeometry "$(id_of '^Bootloader$')" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
[ "${width:-0}" -ge 360 ] || fail "the window is ${width:-?} px wide"
echo "PASS: the window is $width px wide"
echo "screenshots: $out/chooser.png $out/upgraded.png (success) $out/reason.png (refusal)"
