#!/bin/sh
# What vesk-flash says, as a person and a script meet it on the simulated
# bus: a table of command lines, each run piped or on a pseudo-terminal
# (script), with and without NO_COLOR; each row names the lines that must
# and must not appear.  Then the rows that need more than one run: the
# history of a flash just made, a failure at a station, a dry run.
#
#   output_test.sh VESK_FLASH LIBVESK_SIM
set -u
flash=$1
sim=$2

# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

mkdir -m 0700 "$work/run"
head -c $((8 * 128)) /dev/urandom >"$work/img.bin"
esc=$(printf '\033')
cr=$(printf '\r')

# run NAME HOW "VAR=value ..." ARGS...: vesk-flash on the simulator, HOW
# being "pipe" (out and err apart), "both" (err joined to out) or "tty" (on
# a pseudo-terminal, everything in out); status in $rc.
run() {
    name=$1 how=$2 vars=$3
    shift 3
    if [ "$how" = tty ]; then
        quoted=
        for v in $vars; do quoted="$quoted '$v'"; done
        # The preload reaches only vesk-flash, not script(1) and its shell.
        timeout "$WAIT_SEC" script -qfec "exec env XDG_RUNTIME_DIR='$work/run' LD_PRELOAD='$sim' \
            ASAN_OPTIONS=verify_asan_link_order=0 $quoted '$flash' $*" /dev/null >"$work/out" 2>"$work/err"
    elif [ "$how" = both ]; then
        : >"$work/err"
        # shellcheck disable=SC2086 # the settings are words without spaces
        timeout "$WAIT_SEC" env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 \
            $vars "$flash" "$@" >"$work/out" 2>&1
    else
        # shellcheck disable=SC2086 # the settings are words without spaces
        timeout "$WAIT_SEC" env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 \
            $vars "$flash" "$@" >"$work/out" 2>"$work/err"
    fi
    rc=$?
    [ "$rc" -ne 124 ] || fail "still running after $WAIT_SEC s: stopped"
}

# absent FILE PATTERN...: no line of FILE matches any PATTERN.
absent() {
    file=$1
    shift
    for p in "$@"; do
        ! grep -q -- "$p" "$work/$file" || fail "a line matches \"$p\" on std$file"
    done
}

# plain: out without the terminal's escapes, one line per \r or \n.
plain() {
    tr '\r' '\n' <"$work/out" | sed "s/$esc\[[0-9;]*[A-Za-z]//g"
}

boot="VESK_SIM_MODE=bootloader"
app="VESK_SIM_MODE=app VESK_SIM_RESET_DELAY_MS=50"
two="VESK_SIM_UNITS=bootloader:SER-A,bootloader:SER-B;fault=verify-fail"
spec_lines="Device Used|Setting Flag|Upgrade Successfull|Uploading Firmware|serial_number:"

# --- one step per line, the versions at the end; the Vesk's own lines with -v
run "concise" pipe "$app" "$work/img.bin"
expect 0 out "^VSIM00000001: rebooting into its bootloader$" out "^VSIM00000001: writing 1.0 KiB$" \
    out "^VSIM00000001: verifying$" out "^VSIM00000001: restarting into the new image$"
[ "$(tail -n 1 "$work/out")" = "$work/img.bin flashed: VSIM00000001 at 1-1 now runs 1.2.3 (was 1.2.3)" ] ||
    fail "the last line does not name the unit, its port and both versions"
absent out "$cr" "$esc"
grep -Eq "$spec_lines" "$work/out" && fail "the Vesk's own lines without -v"
run "verbose" pipe "$app" -v "$work/img.bin"
expect 0 out "^Device Used$" out "^Setting Flag$" out "^Upgrade Successfull$" out "serial_number: VSIM00000001"
[ "$(grep -c '^Device Used$' "$work/out")" -eq 3 ] || fail "not the three blocks of one upgrade"
run "json result" pipe "$app" --json "$work/img.bin"
expect 0
[ "$(head -n 1 "$work/out" | jq -c '[.schema, .event]')" = '[1,"image"]' ] || fail "the first event has no schema 1"
[ "$(jq -s -c '[.[] | select(.schema)] | length' "$work/out")" = 1 ] || fail "the schema on more than one event"
[ "$(tail -n 1 "$work/out" | jq -c '[.status, .serial, .location, .version_before, .version_after]')" = \
    '[0,"VSIM00000001","1-1","1.2.3","1.2.3"]' ] || fail "the result lacks the unit or its versions"
run "from the bootloader" pipe "$boot" "$work/img.bin"
expect 0 out "now runs 1.2.3 (was in its bootloader)$"

# --- the plain sentence first and once; the device's words with -v and in JSON
run "failure" pipe "$boot VESK_SIM_FAULT=verify-fail" "$work/img.bin"
expect 74 err "^vesk-flash: VSIM00000001: The Vesk refused the check of the written image (it answered -1)\. .*; run vesk-flash --location 1-1 $work/img.bin to finish\.$"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "the failure is not said once, on one line"
absent err "Firmware verification failed" "\[E\]"
run "failure, -v" both "$boot VESK_SIM_FAULT=verify-fail" -v "$work/img.bin"
expect 74 out "the device side said: Firmware verification failed$" out "^\[E\] doit"
grep -q "%vesk-flash" "$work/out" && fail "the failure is glued to the Vesk's bar"
run "failure, JSON" pipe "$boot VESK_SIM_FAULT=verify-fail" --json "$work/img.bin"
expect 74
[ "$(jq -r 'select(.event == "error") | [.detail, .state, .state_text] | join("|")' "$work/out")" = \
    "Firmware verification failed|bootloader-partial|in its bootloader, its image partly written" ] ||
    fail "the error event lacks the detail or the state's name"
jq -r 'select(.event == "error") | .reason' "$work/out" | grep -q "Firmware verification" &&
    fail "the reason starts with the device's words"
head -c 60000 /dev/urandom >"$work/large.bin"
run "too large" pipe "$boot" "$work/large.bin"
expect 74 err "VSIM00000001: The image is 60000 bytes, but the Vesk has room for 49152\."
absent err "App wont fit"

# --- progress: a bar with bytes on a terminal, tenths when piped --------------
run "progress, piped" pipe "$boot" "$work/img.bin"
expect 0 out "^VSIM00000001: 0%  0.0/1.0 KiB$" out "^VSIM00000001: 100%  1.0/1.0 KiB"
run "progress, terminal" tty "$boot" "$work/img.bin"
expect 0 out "$cr${esc}\[KVSIM00000001 \[=*>* *\]  *[0-9]*%  [0-9.]*/1.0 KiB" \
    out "\[========================\] 100%  1.0/1.0 KiB" out "${esc}\[32mflashed${esc}\[0m: VSIM00000001"
run "progress, terminal, NO_COLOR" tty "$boot NO_COLOR=1" "$work/img.bin"
expect 0 out " flashed: VSIM00000001 at 1-1"
absent out "${esc}\[3[12]m"
run "failure on a terminal" tty "$boot VESK_SIM_FAULT=write-fail:2" "$work/img.bin"
expect 74
plain >"$work/plain"
grep -q "vesk-flash: VSIM00000001: The Vesk refused the write" "$work/plain" || fail "no failure line"
grep "The Vesk refused the write" "$work/plain" | grep -qv "^vesk-flash: " && fail "the failure is glued to the bar"
run "all, piped" pipe "$two" --all "$work/img.bin"
expect 74 out "^SER-A: 100%  1.0/1.0 KiB" out "^SER-B: verifying$" out "^SER-A  *flashed$" \
    out "^SER-B  *failed: The Vesk refused the check.*; run vesk-flash --location 1-2 $work/img.bin to finish\.$"
absent out "$cr" "$esc"
run "all, terminal" tty "$two" --all "$work/img.bin"
expect 74 out "2 Vesks \[" out "${esc}\[32mflashed" out "${esc}\[31mfailed"

# --- the list, and a choice that matches nothing ------------------------------
run "list" pipe "" --list
expect 0 out "^MODE  *SERIAL  *LOCATION  *PATH  *VERSION$" out "^application  VSIM00000001 "
run "list, JSON" pipe "" --list --json
[ "$(tail -n 1 "$work/out" | jq -r .message)" = "1 Vesk attached" ] || fail "no singular for one Vesk"
run "a serial that matches nothing" pipe "$two" --serial NOPE "$work/img.bin"
expect 69 err "no Vesk with serial number NOPE is attached; attached:" err "^  bootloader SER-B at USB port 1-2"

# --- a signature nothing checks -----------------------------------------------
mkdir "$work/config"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null 2>&1 &&
    minisign -S -s "$work/k.key" -m "$work/img.bin" -t "product=vesk version=1.2.3" >/dev/null 2>&1 ||
    fail "minisign made no signature"
key_id=$(printf '%016s' "$(sed -n '1s/.* //p' "$work/k.pub")" | tr ' ' 0)
run "signed, no key trusted" pipe "$boot XDG_CONFIG_HOME=$work/config" "$work/img.bin"
expect 0 out "img.bin: signed by key $key_id, not checked: no key is trusted$"
rm -f "$work/img.bin.minisig"

# --- the history ----------------------------------------------------------------
rm -rf "$XDG_STATE_HOME"
run "history, none yet" pipe "" --history
expect 0 out "no flash is recorded yet"
run "a flash to remember" pipe "$app" -q "$work/img.bin"
expect 0
run "history" pipe "" --history
expect 0 out "^TIME (UTC)  *SERIAL  *LOCATION  *VERSIONS  *RESULT" \
    out "^20[0-9-]*T[0-9:.]*  VSIM00000001  *1-1  *1\.2\.3 -> 1\.2\.3  *flashed  *[0-9a-f]\{12\}  vesk-flash$"
sha=$(sha256sum "$work/img.bin" | cut -c1-64)
run "history, JSON" pipe "" --history --json
[ "$(jq -r 'select(.event == "flash") | [.serial, .location, .result, .sha256, .program] | join(",")' "$work/out")" = \
    "VSIM00000001,1-1,flashed,$sha,vesk-flash" ] || fail "the history's record does not hold the flash"
printf '{"time":"torn' >>"$XDG_STATE_HOME/vesk-updater/history.ndjson"
run "a flash after a torn line" pipe "$boot VESK_SIM_FAULT=verify-fail" -q "$work/img.bin"
run "history, a torn line skipped" pipe "" --history --json
[ "$(jq -r 'select(.event == "flash") | .result + ":" + (.step // "")' "$work/out" | tr '\n' ' ')" = \
    "flashed: failed:verify " ] || fail "the torn line is not skipped, or the failure not recorded"
run "history cannot be written" pipe "$boot XDG_STATE_HOME=$work/img.bin/state" "$work/img.bin"
expect 0 err "warning: the history of flashes cannot be written" out "flashed: VSIM00000001"

# --- a station: the advice, and the whole reason under its board --------------
name="a failure at a station"
env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 \
    VESK_SIM_UNITS="bootloader:ST-F;fault=verify-fail" "$flash" --station "$work/img.bin" >"$work/out" 2>"$work/err" &
pid=$!
until_true grep -q "failed after" "$work/out"
kill -INT "$pid"
finish "$pid"
expect 74 out "unplug it and plug it back in to finish\.$"
absent out "run vesk-flash"
name="the board's last failure, whole"
script -qfec "stty cols 50; exec env XDG_RUNTIME_DIR='$work/run' LD_PRELOAD='$sim' ASAN_OPTIONS=verify_asan_link_order=0 \
    VESK_SIM_UNITS='bootloader:ST-F;fault=verify-fail' '$flash' --station '$work/img.bin'" \
    /dev/null >"$work/out" 2>"$work/err" &
pid=$!
until_true grep -q "last failure" "$work/out"
kill -INT "$(ps -o pid= --ppid "$pid")"
finish "$pid"
# The last drawing of the board: the reason's lines, joined again.
plain | awk '/^$/ { next }
    /^last failure/ { text = $0; on = 1; next }
    on && /^  / { text = text " " substr($0, 3); next }
    { on = 0 }
    END { print text }' >"$work/joined"
grep -q "^last failure: 1-1 ST-F: The Vesk refused the check of the written image (it answered -1)\. .*; unplug it and plug it back in to finish\.$" "$work/joined" ||
    fail "the reason under the board is not whole: $(cat "$work/joined")"

# --- a dry run: every check, and nothing but questions sent --------------------
asked() {
    grep "vesk-sim: unit" "$work/err" | grep -v " \(version\|mem\) " | grep -q . && fail "more than questions reached the Vesk"
}
run "dry run" pipe "$app VESK_SIM_LOG=1" --dry-run "$work/img.bin"
expect 0 out "^would flash VSIM00000001 at 1-1: 1\.2\.3 .* an unsigned image$" err " version "
asked
run "dry run, from the bootloader, too large" pipe "$boot VESK_SIM_LOG=1" -n "$work/large.bin"
expect 65 err "would not flash: The image is 60000 bytes, but the Vesk has room for 49152" err " mem "
asked
run "dry run, all, JSON" pipe "$two VESK_SIM_LOG=1" --dry-run --all --json "$work/img.bin"
expect 0
[ "$(jq -r 'select(.event == "plan") | .serial' "$work/out" | tr '\n' ' ')" = "SER-A SER-B " ] ||
    fail "no plan for each unit"
[ "$(jq -s '.[-1].status' "$work/out")" = 0 ] || fail "the last event is not a result with status 0"
asked
run "dry run, nothing chosen" pipe "$two" -n "$work/img.bin"
expect 64 err "several Vesk devices are attached"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "every output behaved"
