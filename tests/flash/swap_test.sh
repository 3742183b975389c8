#!/bin/sh
# Boards swapped in a port while an upgrade waits for a reboot, scripted in
# VESK_SIM_UNITS on the preloaded simulated bus: the board that arrives is
# never written, reset or told "upgrade done"; the same unit plugged back in
# is; and a station flashes the newcomer in its own right once the upgrade
# at that port has ended, with a journal line for each that is true.
#
#   swap_test.sh VESK_FLASH LIBVESK_SIM
set -u
flash=$1
sim=$2

# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

mkdir -m 0700 "$work/run"

# start NAME "VAR=value ..." ARGS...: vesk-flash on the simulator in the
# background, every request logged on standard error; its pid in $pid.
start() {
    name=$1 vars=$2
    shift 2
    # shellcheck disable=SC2086 # the settings are words without spaces
    env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 VESK_SIM_LOG=1 $vars \
        "$flash" "$@" >"$work/out" 2>"$work/err" &
    pid=$!
}

# requests UNIT [KIND]: how many requests (of KIND) the unit received.
requests() {
    grep -c "^vesk-sim: unit $1 [a-z]* ${2:-}" "$work/err"
}

lines_at_least() {
    lines=$(cat "$1" 2>/dev/null | wc -l)
    saw="$lines lines in $1"
    [ "$lines" -ge "$2" ]
}

head -c $((4 * 128)) /dev/urandom >"$work/img.bin"
quick="reset-delay-ms=50"
# A starts in its bootloader at port 1-1 and is pulled out as soon as it
# has answered the reboot into its new image; B, an application with
# another serial, is in the same port by then.
a="bootloader:SW-A;location=1-1;$quick;unplug-after-answer=reset"
b="app:SW-B;location=1-1;$quick;after-ms=300;flash-out=$work/b.bin"

name="another board in the port during the wait for the application"
start "$name" "VESK_SIM_UNITS=$a,$b" --serial SW-A "$work/img.bin"
finish "$pid"
expect 74 err "SW-A: After the reboot into the new image a Vesk that may be another unit came to its USB port, and it was left alone\."
[ "$(requests 1)" -eq 0 ] || fail "B received $(requests 1) requests"
[ "$(requests 0 done)" -eq 0 ] || fail "\"done\" was sent to A, which was pulled out"
[ "$(requests 0 write)" -gt 0 ] || fail "A was not written"

name="the same unit plugged back in during the wait for the application"
start "$name" "VESK_SIM_UNITS=bootloader:SW-A;location=1-1;$quick;unplug-after-answer=reset;back-after-ms=500" \
    "$work/img.bin"
finish "$pid"
expect 0
[ "$(requests 0 done)" -eq 1 ] || fail "A was told \"done\" $(requests 0 done) times"

# The new image comes up, is pulled out at 1.5 s and another board takes
# the port at 2 s, all within the 2 s wait after the reset: neither the
# bootloader nor the application reports a serial that ties them.
name="a board swapped in during the wait after the reboot into the new image"
start "$name" "VESK_SIM_UNITS=bootloader:SW-A;location=1-1;boot-serial=none;reset-delay-ms=100;unplug-after-ms=1500;\
flash-out=$work/a.bin,app:SW-C;location=1-1;after-ms=2000;flash-out=$work/c.bin" "$work/img.bin"
finish "$pid"
expect 74 err "After the reboot into the new image a Vesk that may be another unit came to its USB port, and it was left alone" \
    err "restarted into the new image but not told that the upgrade is done"
[ "$(requests 1)" -eq 0 ] || fail "C received $(requests 1) requests"
[ "$(requests 0 done)" -eq 0 ] || fail "\"done\" was sent to A, which was pulled out"
cmp -s "$work/img.bin" "$work/a.bin" || fail "A does not hold the image"
[ ! -s "$work/c.bin" ] || fail "C was written"

# A is pulled out as it reboots into its bootloader, and another board's
# bootloader, which names itself, comes to the port.
swapped_in="app:SW-A;location=1-1;unplug-after-answer=reset;flash-out=$work/a2.bin,\
bootloader:SW-B;location=1-1;after-ms=1000;flash-out=$work/b2.bin"
name="another board's bootloader in the port after the reboot into the bootloader"
start "$name" "VESK_SIM_UNITS=$swapped_in" "$work/img.bin"
finish "$pid"
expect 74 err "After the reboot into its bootloader a Vesk that may be another unit came to its USB port, and it was left alone" \
    err "may be in its bootloader, nothing written"
[ "$(requests 1)" -eq 0 ] || fail "B received $(requests 1) requests"
[ ! -s "$work/b2.bin" ] || fail "B was written"

name="a station: another board's bootloader in the port, then flashed in its own right"
start "$name" "VESK_SIM_UNITS=$swapped_in" --station --json --journal "$work/journal2.jsonl" "$work/img.bin"
until_true lines_at_least "$work/journal2.jsonl" 2
kill -INT "$pid"
finish "$pid"
results=$(jq -r '"\(.serial) \(.result) \(.state)"' "$work/journal2.jsonl" | tr '\n' ';')
[ "$results" = "SW-A failed perhaps-bootloader;SW-B flashed application;" ] ||
    fail "journal \"$results\""
[ ! -s "$work/a2.bin" ] || fail "A was written"

name="a station: the newcomer waits for the upgrade at its port, then is flashed in its own right"
start "$name" "VESK_SIM_UNITS=$a,$b" --station --json --journal "$work/journal.jsonl" "$work/img.bin"
until_true lines_at_least "$work/journal.jsonl" 2
kill -INT "$pid"
finish "$pid"
results=$(jq -r '"\(.serial) \(.result)"' "$work/journal.jsonl" | tr '\n' ' ')
[ "$results" = "SW-A failed SW-B flashed " ] || fail "journal results \"$results\""
[ "$(jq -r 'select(.serial == "SW-A") | .reason' "$work/journal.jsonl" | grep -c "may be another unit")" -eq 1 ] ||
    fail "A's line does not say why it failed"
cmp -s "$work/img.bin" "$work/b.bin" || fail "B, flashed in its own right, does not hold the image"
[ "$(jq -r 'select(.event == "device") | .serial' "$work/out" | tr '\n' ' ')" = "SW-A SW-B " ] ||
    fail "the units were not taken once each, A first"

[ "$failures" -eq 0 ] || exit 1
echo "swap cases passed"
