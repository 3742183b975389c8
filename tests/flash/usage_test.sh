#!/bin/sh
# vesk-flash.exe under wine, as far as it goes without a HID bus: help,
# version, every usage error, and an image file that cannot be read, each
# checked for its exit status and the lines that matter.  Arguments travel
# as UTF-8, so a non-ASCII one must come back unchanged in a message.
#
#   usage_test.sh WINE VESK_FLASH_EXE
set -u
wine=$1
flash=$2
cases=0
# Wine reads the command line in the locale's encoding.
export LC_ALL=C.UTF-8

# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

# run NAME ARGS...: vesk-flash.exe under wine; status in $rc.
run() {
    name=$1
    shift
    cases=$((cases + 1))
    "$wine" "$flash" "$@" >"$work/out" 2>"$work/err"
    rc=$?
}

run "help" --help; expect 0 out "--serial=SERIAL" out "75 "
run "version" --version; expect 0 out "^vesk-flash [0-9]"
run "no file" ; expect 64 err "no image file given" err "Try 'vesk-flash --help'"
run "unknown option" --frobnicate x.bin; expect 64 err "unknown option"
run "non-ASCII option named back" --prošivka-固件 x.bin; expect 64 err "--prošivka-固件"
run "two files" a.bin b.bin; expect 64 err "one image file at a time"
run "options end at the file" a.bin --list; expect 64 err "one image file at a time"
run "list with a file" --list a.bin; expect 64 err "--list takes no file"
run "wait not a number" --wait=soon a.bin; expect 64 err "whole number of seconds"
run "two ways to choose" --serial A --all a.bin; expect 64 err "give one"
run "serial and location" --serial A --port 1-1 a.bin; expect 64 err "give one"
run "usage error, JSON" --json --frobnicate x.bin; expect 64 out '"event":"result","status":64'
run "quiet and verbose" -q -v a.bin; expect 64 err "different directions"
run "history with a file" --history a.bin; expect 64 err "--history takes no file"
run "dry run at a station" --dry-run --station a.bin; expect 64 err "--dry-run checks one upgrade"
run "missing image" "$work/absent-ž.bin"; expect 66 err "cannot read the image file .*absent-ž.bin"
run "missing image, JSON" --json "$work/absent.bin"
expect 66 out '"event":"error"' out '"event":"result","status":66'

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
