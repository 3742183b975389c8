#!/bin/sh
# End to end, as a person would, with the keyboard alone: the Windows
# window (vesk-updater.exe) as the installer puts it in place, under wine on
# an X server, the simulator's hidapi.dll put over the real one beside it,
# as Windows loads the DLL beside a program first.  What the window shows is read from outside with
# vesk-win-peek (its controls' texts and states, as another Windows
# program would), and seen in screenshots.
#
# One unit: an image is typed into the file dialog and "Upgrade" pressed;
# the status line says so and the unit's flash then holds the image.  Then
# a key in the system's key folder and an image changed after it was
# signed, given on the command line ("Open with"): "Upgrade" stays
# disabled and the window says why.  Every step waits for what it needs,
# never for a fixed time, within a bound that catches a hang: sized for two
# cores busy with other work (the VM test), it costs nothing otherwise.  A
# step that gives up says what it waited for and how long, and shows the
# window's log, its controls and the windows on the display.  Wine runs in
# a prefix of the test's own, made afresh and stopped at the end, where the
# installer installs silently.  Screenshots land in the output folder.
#
# usage: window_wine_e2e.sh INSTALLER SIM_HIDAPI_DLL PEEK_EXE ADMIN_OWNED_EXE OUTDIR
#   INSTALLER is vesk-updater-setup.exe.
#   ADMIN_OWNED_EXE (vesk-win-admin-owned) gives the key folder to the
#   Administrators, as the installer does.
set -eu
installer=$1
sim_dll=$2
peek_exe=$3
admin_owned_exe=$4
out=$5

# Bounds, in seconds: a fresh wine prefix (ten seconds on an idle machine,
# minutes on a busy one), an X server or a window to start and show a unit,
# a dialog or a title to follow a key, an upgrade of 40 pages to end.
PREFIX_SEC=600
START_SEC=120
STEP_SEC=60
UPGRADE_SEC=180
PEEK_WAIT_SEC=5

for tool in Xvfb xdotool import cmp timeout; do
    command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)
[ -x "$wine" ] || { echo "skip: wine is not installed"; exit 77; }
[ -f "$installer" ] || { echo "FAIL: no installer at $installer"; exit 1; }

rm -rf "$out" && mkdir -p "$out"
out=$(cd "$out" && pwd)
# Wine keeps its server's folder in TMPDIR: here, not in the machine's /tmp.
export WINEPREFIX="$out/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR="$out/tmp"
mkdir -p "$TMPDIR"
# Where the installer puts the programs, in this prefix.
app="$WINEPREFIX/drive_c/Program Files/Vesk Updater"

# The X server picks a free display, and names it once it takes clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb=$!
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
log="$out/updater.log"
peeked="$out/peek.txt"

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
    echo "--- the window's controls, as last read ($peeked)"
    cat "$peeked" 2>/dev/null || true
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
holds_image() { cmp -s "$1" "$2"; }

# peek: the window's controls, read now, into $peeked.
peek() { timeout "$STEP_SEC" "$wine" "$peek_exe" "$PEEK_WAIT_SEC" >"$peeked" 2>&1; }
# shows ID EXTENDED-REGEX: the control's record (visible, enabled, text) matches.
shows() { peek && grep -Eq "^control $1 $2" "$peeked"; }
focused() { peek && grep -qx "focus $1" "$peeked"; }

IDC_STATUS=1001
IDC_UPGRADE=1005
IDC_REASON=1007
IDC_SIGNATURE=1008

# start SETTING [FILE]: the window on the simulated bus that SETTING
# (VAR=value) describes, given FILE on its command line.
start() {
    setting=$1
    shift
    : >"$log"
    (cd "$app" && exec env "$setting" "$wine" "$app/vesk-updater.exe" "$@") >"$log" 2>&1 &
    pid=$!
}

# stop: the window ended, and wine with it, so the next start reads its settings afresh.
stop() {
    kill "$pid" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}

# focus TITLE: the window with that title takes the keyboard.
focus() {
    w=$(id_of "$1")
    [ -n "$w" ] || return 1
    timeout "$STEP_SEC" xdotool windowactivate --sync "$w" 2>/dev/null ||
        timeout "$STEP_SEC" xdotool windowfocus --sync "$w"
}

# choose_file WINDOWS-PATH: from "Load File" with the focus, types the path
# into the dialog and waits for the dialog to close.
choose_file() {
    xdotool key space
    until_true "$STEP_SEC" "the file dialog did not open" window_titled '^Open File$'
    focus '^Open File$' || true
    xdotool type --delay 20 "$1"
    xdotool key Return
    until_true "$STEP_SEC" "the file dialog did not accept the path" no_window_titled '^Open File$'
}

until_true "$START_SEC" "the X server did not start" test -s "$out/display"
DISPLAY=":$(cat "$out/display")"
export DISPLAY
timeout "$PREFIX_SEC" "$wine" wineboot --init >"$out/wineboot.log" 2>&1 || fail "wineboot --init failed (see $out/wineboot.log)"
timeout "$PREFIX_SEC" "$wine" "$installer" /S >"$out/install.log" 2>&1 || fail "the silent install failed (see $out/install.log)"
[ -f "$app/vesk-updater.exe" ] && [ -f "$app/hidapi.dll" ] || fail "the installer put no window and hidapi.dll in $app"
echo "PASS: installed silently"
# The simulator's DLL over the real one, as LD_PRELOAD puts it in front on Linux.
cp "$sim_dll" "$app/hidapi.dll"

# The images on the C: drive, where a short path is quick to type.
images="$WINEPREFIX/drive_c/images"
mkdir -p "$images"
head -c $((40 * 128)) /dev/urandom >"$images/image.bin"

# --- one unit: an image chosen in the dialog, upgraded -------------------
start VESK_SIM_UNITS="app;flash-out=$out/flash.bin"
title='^Vesk One v1\.2\.3$'
until_true "$START_SEC" "no window holding the unit" window_titled "$title"
win=$(id_of "$title")
echo "PASS: the window holds the unit, through the simulator's hidapi.dll"
focus "$title" || fail "the window cannot take the keyboard"
until_true "$STEP_SEC" "\"Load File\" does not have the keyboard first" focused 1004
choose_file 'C:\images\image.bin'
echo "PASS: image chosen in the dialog"
focus "$title" || true
until_true "$STEP_SEC" "\"Upgrade\" is not enabled once the image is chosen" shows $IDC_UPGRADE 'visible=1 enabled=1'
xdotool key Tab
until_true "$STEP_SEC" "Tab did not move the keyboard to \"Upgrade\"" focused $IDC_UPGRADE
xdotool key space
until_true "$UPGRADE_SEC" "the status line did not say \"Upgrading...Success\"" \
    shows $IDC_STATUS 'visible=1 enabled=[01] Upgrading\.\.\.Success$'
until_true "$STEP_SEC" "the unit's flash does not hold the image" holds_image "$images/image.bin" "$out/flash.bin"
until_true "$STEP_SEC" "the title did not show the unit after the upgrade" window_titled "$title"
logged "Upgrade Failed" && fail "an upgrade failed"
import -window "$win" "$out/upgraded.png"
echo "PASS: upgraded with the keyboard; the unit's flash holds the image"
stop

# --- a key in the system's folder, and an image changed after signing ---
# The folder and the key are given to the Administrators, as the installer
# does.  Where wine keeps that, the key is trusted and the image is refused
# for the change; where it cannot (wine 8.0 keeps no owner of a file), the
# folder is the user's, so it is passed over and every image is refused,
# saying so.  Either way "Upgrade" stays disabled and the window says why.
if command -v minisign >/dev/null 2>&1; then
    keys="$WINEPREFIX/drive_c/ProgramData/vesk-updater/keys.d"
    mkdir -p "$keys" "$out/signer"
    minisign -G -W -p "$keys/maker.pub" -s "$out/signer/maker.key" >/dev/null 2>&1 || fail "minisign made no key"
    win_keys='C:\ProgramData\vesk-updater'
    owned=0
    timeout "$STEP_SEC" "$wine" "$admin_owned_exe" "$win_keys" "$win_keys\keys.d" "$win_keys\keys.d\maker.pub" \
        >"$out/admin-owned.log" 2>&1 || owned=$?
    case $owned in
    0)
        refusal='.*altered since it was signed'
        said="the image was altered"
        ;;
    3)
        refusal='.*keys\.d was ignored: owned by the wrong user'
        said="the key folder was passed over"
        echo "note: this wine keeps no owner of its files, so the key folder stays the user's: every image must be refused"
        ;;
    *) fail "the key folder could not be given to the Administrators: $(cat "$out/admin-owned.log")" ;;
    esac
    cp "$images/image.bin" "$images/tampered.bin"
    minisign -S -s "$out/signer/maker.key" -m "$images/tampered.bin" -t 'product=vesk version=1.3.0' >/dev/null 2>&1 ||
        fail "minisign did not sign the image"
    # Its first byte changed, after signing.
    first=$(od -An -tu1 -N1 "$images/tampered.bin" | tr -d ' ')
    # shellcheck disable=SC2059 # the format is the byte made
    printf "\\$(printf %03o $(((first + 1) % 256)))" | dd of="$images/tampered.bin" bs=1 seek=0 conv=notrunc 2>/dev/null
    cmp -s "$images/image.bin" "$images/tampered.bin" && fail "the image was not changed after signing"

    # Opened with the window, as "Open with" or a file dropped on its icon does.
    start VESK_SIM_UNITS=app 'C:\images\tampered.bin'
    until_true "$START_SEC" "no window holding the unit" window_titled "$title"
    until_true "$STEP_SEC" "the signature line did not say the signature was refused" \
        shows $IDC_SIGNATURE 'visible=1 enabled=[01] signature refused$'
    until_true "$STEP_SEC" "the reason line did not say $said" shows $IDC_REASON "visible=1 enabled=[01] $refusal"
    shows $IDC_UPGRADE 'visible=1 enabled=0' || fail "\"Upgrade\" is enabled for an image changed after signing"
    import -window "$(id_of "$title")" "$out/refused.png"
    echo "PASS: an image changed after signing, a key in the system's folder: \"Upgrade\" disabled, the reason says $said"
    stop
else
    echo "note: no minisign; the case of a signed image is left out"
fi
echo "screenshots: $out/upgraded.png (success) $out/refused.png (refusal)"
