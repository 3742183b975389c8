#!/bin/sh
# vesk-flash --station on the preloaded simulated bus, whose units come and
# go on the schedule of VESK_SIM_UNITS: units arriving at different times,
# one refusing a write, one pulled out in the middle of its writes and
# plugged back in, one pulled out after its upgrade and plugged back in, one
# off USB; the journal read back with jq, and the flash of each unit.  Then
# Ctrl-C in the middle of the writes and a second run that finishes the
# units, a second Ctrl-C, the board on a terminal, and journals that cannot
# be written.
#
#   station_test.sh VESK_FLASH LIBVESK_SIM
set -u
flash=$1
sim=$2

# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

# A lock folder of the test's own: the station holds the user's lock for its
# whole run, and other programs of the same user may be running.
mkdir -m 0700 "$work/run"

# station NAME "VAR=value ..." ARGS...: starts vesk-flash on the simulator in
# the background, its pid in $pid.
station() {
    name=$1 vars=$2
    shift 2
    # shellcheck disable=SC2086 # the settings are words without spaces
    env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 $vars \
        "$flash" "$@" >"$work/out" 2>"$work/err" &
    pid=$!
}

# run NAME "VAR=value ..." ARGS...: vesk-flash on the simulator; status in $rc.
run() {
    station "$@"
    finish "$pid"
}

lines_at_least() {
    lines=$(cat "$1" 2>/dev/null | wc -l)
    saw="$lines lines in $1"
    [ "$lines" -ge "$2" ]
}
events_at_least() {
    events=$(grep -c "$1" "$work/out")
    saw="$events such lines on standard output"
    [ "$events" -ge "$2" ]
}

# stop: Ctrl-C to the running station; its status in $rc.
stop() {
    kill -INT "$pid"
    finish "$pid"
}

# results SERIAL: the results of the unit's journal lines, in order.
results() {
    jq -r --arg s "$1" 'select(.serial == $s) | .result' "$work/journal.jsonl" | tr '\n' ' '
}

head -c $((8 * 128)) /dev/urandom >"$work/img.bin"
sha=$(sha256sum "$work/img.bin" | cut -d' ' -f1)
quick="reset-delay-ms=50"

# --- a station run --------------------------------------------------------
units="app:ST-A;$quick;flash-out=$work/a.bin"
units="$units,bootloader:ST-B;$quick;after-ms=400;flash-out=$work/b.bin"
units="$units,app:ST-C;$quick;after-ms=800;fault=write-fail:2"
units="$units,bootloader:ST-D;$quick;after-ms=200;unplug-after-answer=write:2;back-after-ms=1500;flash-out=$work/d.bin"
units="$units,bootloader:ST-E;$quick;unplug-after-answer=done;back-after-ms=1000;flash-out=$work/e.bin"
units="$units,bootloader:ST-F;$quick;location=none;after-ms=600;flash-out=$work/f.bin"
station "station run" "VESK_SIM_UNITS=$units" --station --json --journal "$work/journal.jsonl" "$work/img.bin"
until_true lines_at_least "$work/journal.jsonl" 8
stop
expect 74
if ! jq -e . "$work/journal.jsonl" >/dev/null 2>&1; then
    fail "the journal is not JSON lines"
else
    [ "$(wc -l <"$work/journal.jsonl")" -eq 8 ] || fail "$(wc -l <"$work/journal.jsonl") journal lines, expected 8"
    for row in "ST-A:flashed " "ST-B:flashed " "ST-C:failed " "ST-D:failed flashed " "ST-E:flashed flashed " \
        "ST-F:flashed "; do
        serial=${row%%:*}
        [ "$(results "$serial")" = "${row#*:}" ] || fail "$serial: results \"$(results "$serial")\", expected \"${row#*:}\""
    done
    [ "$(jq -r 'select(.serial == "ST-C") | .state + ": " + .state_text' "$work/journal.jsonl")" = "bootloader-partial: in its bootloader, its image partly written" ] ||
        fail "ST-C's line does not say where the unit was left"
    jq -e --arg sha "$sha" 'select(.image_sha256 != $sha or .image_size != 1024 or (.image | endswith("img.bin") | not)
        or (.started | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z$") | not) or .ended < .started
        or (.result == "flashed") != (.reason == null))' "$work/journal.jsonl" >/dev/null &&
        fail "a journal line lacks the image's name, size or SHA-256, its times, or a reason that matches its result"
    [ "$(jq -r 'select(.serial == "ST-A") | [.location, .version_before, .version_after] | join(" ")' \
        "$work/journal.jsonl")" = "1-1 1.2.3 1.2.3" ] || fail "ST-A's line lacks its location or versions"
    [ "$(jq -r 'select(.serial == "ST-F") | "\(.location)|\(.version_before)"' "$work/journal.jsonl")" = "|null" ] ||
        fail "ST-F (off USB, found in its bootloader) has a location or a version before"
fi
for u in a b d e f; do
    cmp -s "$work/img.bin" "$work/$u.bin" || fail "the flash of the unit of $u.bin does not hold the image"
done
json_lines || fail "standard output is not JSON lines in UTF-8"
[ "$(jq -s '.[-1] | [.event, .status] | join(" ")' "$work/out")" = '"result 74"' ] || fail "the last event is no result 74"
for row in ST-A:1 ST-B:1 ST-C:1 ST-D:2 ST-E:2 ST-F:1; do
    n=$(jq -r 'select(.event == "device") | .serial' "$work/out" | grep -c "^${row%:*}$")
    [ "$n" = "${row#*:}" ] || fail "${row%:*} was taken $n times, expected ${row#*:}"
done
[ "$(jq -r 'select(.event == "unplugged") | .serial' "$work/out" | sort | tr '\n' ' ')" = "ST-D ST-E " ] ||
    fail "unplugged events for other units than ST-D and ST-E"
jq -e 'select(.event != "station" and .event != "stopped" and .event != "result" and (has("serial") and has("location") | not))' \
    "$work/out" >/dev/null && fail "a unit's event lacks its serial or location"

# --- Ctrl-C in the middle of the writes, and a run that finishes them ----
# Slow enough on the wire that the stop comes long before the last page.
head -c $((384 * 128)) /dev/urandom >"$work/big.bin"
rm -f "$work/journal.jsonl"
slow="VESK_SIM_WIRE_DELAY_US=3000"
units="bootloader:ST-G;$quick,bootloader:ST-H;$quick;after-ms=300,bootloader:ST-I;$quick;after-ms=600"
station "Ctrl-C" "$slow VESK_SIM_UNITS=$units" --station --json --journal "$work/journal.jsonl" "$work/big.bin"
for s in ST-G ST-H ST-I; do
    until_true events_at_least "\"event\":\"progress\",\"serial\":\"$s\"" 1
done
stop
expect 130 out '"event":"result","status":130'
if ! jq -e . "$work/journal.jsonl" >/dev/null 2>&1; then
    fail "the journal is not JSON lines"
else
    [ "$(jq -r '.result' "$work/journal.jsonl" | tr '\n' ' ')" = "interrupted interrupted interrupted " ] ||
        fail "the units in flight are not each journaled as interrupted"
    [ "$(jq -r '.state' "$work/journal.jsonl" | sort -u)" = "bootloader-partial" ] ||
        fail "an interrupted line does not say that its unit is partly written"
fi
# A new process has a new bus: the units are put on it as the journal says
# the first run left them, in their bootloaders, at their ports.
units=$(jq -r '"bootloader:\(.serial);location=\(.location);flash-out='"$work"'/\(.serial).bin;'"$quick"'"' \
    "$work/journal.jsonl" | paste -sd, -)
station "a second run finishes them" "VESK_SIM_UNITS=$units" --station --journal "$work/journal.jsonl" "$work/big.bin"
until_true lines_at_least "$work/journal.jsonl" 6
stop
expect 0 out "^1-1 ST-G: plugged in (bootloader), flashing$" out "^1-3 ST-I: flashed in [0-9.]* s$" \
    out "^vesk-flash: station stopped: 3 flashed, 0 failed, 0 interrupted$"
grep -q "%" "$work/out" && fail "plain lines with progress figures"
[ "$(tail -n 3 "$work/journal.jsonl" | jq -r '.result' | sort -u)" = "flashed" ] || fail "the second run did not finish them"
for s in ST-G ST-H ST-I; do
    cmp -s "$work/big.bin" "$work/$s.bin" || fail "the flash of $s does not hold the image"
done

name="a second Ctrl-C ends at once"
rm -f "$work/journal.jsonl"
station "$name" "$slow VESK_SIM_UNITS=bootloader:ST-J;$quick" --station --json --journal "$work/journal.jsonl" \
    "$work/big.bin"
until_true events_at_least '"event":"progress"' 1
kill -INT "$pid"
kill -INT "$pid"
finish "$pid"
expect 130
[ ! -s "$work/journal.jsonl" ] || jq -e . "$work/journal.jsonl" >/dev/null 2>&1 || fail "the journal is torn"

# --- the board on a terminal ----------------------------------------------
name="the board on a terminal"
rm -f "$work/journal.jsonl"
# The preload reaches only vesk-flash, not script(1) and its shell.
script -qfec "exec env XDG_RUNTIME_DIR='$work/run' LD_PRELOAD='$sim' ASAN_OPTIONS=verify_asan_link_order=0 \
    VESK_SIM_UNITS='bootloader:ST-K;$quick' '$flash' --station --journal '$work/journal.jsonl' '$work/img.bin'" \
    /dev/null >"$work/out" 2>"$work/err" &
pid=$!
until_true lines_at_least "$work/journal.jsonl" 1
until_true events_at_least "1 flashed, 0 failed, 0 interrupted, 0 in progress" 1
kill -INT "$(ps -o pid= --ppid "$pid")"
finish "$pid"
expect 0 out "PORT  *SERIAL  *PHASE  *DONE  *TIME  *RESULT" out "1-1  *ST-K  *done  *100 %.*flashed"
grep -q "$(printf '\033\\[[0-9]*A')" "$work/out" || fail "the board is not redrawn in place"
grep -q "ST-K: plugged in" "$work/out" && fail "plain event lines on a terminal"

# --- journals that cannot be written --------------------------------------
record='{"started":"2025-06-01T10:00:00.123Z","result":"flashed"}'
printf 'firmware, not a journal' >"$work/notes.txt"
printf '{"volume": 3}' >"$work/settings.json"
printf '{\n  "volume": 3\n}\n' >"$work/pretty.json"
printf '%s\n{"volume": 3}\n' "$record" >"$work/mixed.jsonl"
printf '%s\n{"started":"2025-06-01T1' "$record" >"$work/torn.jsonl"
printf '%s\n' "$record" >"$work/target.jsonl"
ln -s "$work/target.jsonl" "$work/link.jsonl"
for f in notes.txt settings.json pretty.json mixed.jsonl target.jsonl; do cp "$work/$f" "$work/$f.was"; done
for row in "/dev/full|it is not a regular file" \
    "$work/no/such/folder/j.jsonl|No such file or directory" \
    "$work/notes.txt|it is not a journal" \
    "$work/settings.json|it is not a journal" \
    "$work/pretty.json|it is not a journal" \
    "$work/mixed.jsonl|it is not a journal: line 2" \
    "$work/link.jsonl|it is a symbolic link"; do
    run "journal ${row%%|*}" "VESK_SIM_MODE=bootloader" --station --journal "${row%%|*}" "$work/img.bin"
    expect 73 err "cannot use the journal .*: ${row#*|}"
    grep -q "plugged in" "$work/out" && fail "a unit was taken"
done
for f in notes.txt settings.json pretty.json mixed.jsonl target.jsonl; do
    cmp -s "$work/$f" "$work/$f.was" || fail "$f, which the station refused, was changed"
done

name="a second station on the same journal"
env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 VESK_SIM_MODE=none \
    "$flash" --station --journal "$work/target.jsonl" "$work/img.bin" >"$work/first.out" 2>&1 &
first=$!
until_true grep -q "Ctrl-C stops" "$work/first.out"
# Another lock folder: a second station of another user, or one started without the user's lock.
mkdir -m 0700 "$work/run2"
env XDG_RUNTIME_DIR="$work/run2" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 VESK_SIM_MODE=bootloader \
    "$flash" --station --json --journal "$work/target.jsonl" "$work/img.bin" >"$work/out" 2>"$work/err"
rc=$?
expect 73 out "cannot use the journal .*: another station is writing it (vesk-flash, pid $first)" \
    out '"event":"result","status":73'
grep -q "plugged in" "$work/out" && fail "a unit was taken"
kill -INT "$first"
finish "$first"
[ "$rc" -eq 0 ] || fail "the first station ended with $rc"
cmp -s "$work/target.jsonl" "$work/target.jsonl.was" || fail "the journal was changed"

mkdir "$work/full"
if unshare -m sh -c "mount -t tmpfs -o size=4k tmpfs '$work/full'" 2>/dev/null; then
    # A one-page file system, all but 46 bytes taken by a journal's own
    # line: each unit's line goes out in part, and only that part is taken back.
    name="a journal on a full disk"
    pad=$(head -c 4001 /dev/zero | tr '\0' x)
    unshare -m sh -c "mount -t tmpfs -o size=4k tmpfs '$work/full' &&
        printf '{\"started\":\"2025-06-01T10:00:00.123Z\",\"note\":\"%s\"}\n' '$pad' >'$work/full/j.jsonl' &&
        timeout $WAIT_SEC env XDG_RUNTIME_DIR='$work/run' LD_PRELOAD='$sim' ASAN_OPTIONS=verify_asan_link_order=0 \
        VESK_SIM_UNITS='bootloader:ST-X;$quick,bootloader:ST-X;$quick,app:ST-Z;$quick;after-ms=15000' \
        '$flash' --station --json --journal '$work/full/j.jsonl' '$work/img.bin';
        echo \$? >'$work/rc'; wc -c <'$work/full/j.jsonl' >'$work/size'" >"$work/out" 2>"$work/err"
    rc=$(cat "$work/rc")
    expect 74 out '"event":"result","status":74'
    [ "$(cat "$work/size")" -eq 4050 ] || fail "the journal is $(cat "$work/size") bytes, not its 4050 of before"
    # In the order they finished.
    [ "$(jq -r 'select(.event == "stopped") | .unjournaled | map("\(.serial) at \(.location)") | sort | join(",")' \
        "$work/out")" = "ST-X at 1-1,ST-X at 1-2" ] || fail "the stopped event does not name the units without a line"
    jq -r 'select(.event == "result") | .message' "$work/out" |
        grep -Eq "no journal line: ST-X at 1-1, ST-X at 1-2$|no journal line: ST-X at 1-2, ST-X at 1-1$" ||
        fail "the result does not name the units without a line"
    grep -q '"serial":"ST-Z"' "$work/out" && fail "a unit was taken after the journal failed"
else
    echo "SKIP journal on a full disk: no private mount namespace here"
fi
mkdir "$work/ro"
if unshare -m sh -c "mount --bind -o ro '$work/ro' '$work/ro'" 2>/dev/null; then
    name="journal on a read-only file system"
    unshare -m sh -c "mount --bind -o ro '$work/ro' '$work/ro' && exec env XDG_RUNTIME_DIR='$work/run' \
        LD_PRELOAD='$sim' ASAN_OPTIONS=verify_asan_link_order=0 VESK_SIM_MODE=bootloader \
        '$flash' --station --journal '$work/ro/j.jsonl' '$work/img.bin'" >"$work/out" 2>"$work/err"
    rc=$?
    expect 73 err "cannot use the journal .*: Read-only file system"
else
    echo "SKIP journal on a read-only file system: no private mount namespace here"
fi

# What a power cut leaves: a line cut short, or NUL bytes where the file
# system had not yet written the end (after a whole line, or after part of one).
{ printf '%s\n' "$record" && head -c 4096 /dev/zero; } >"$work/zeros.jsonl"
{ printf '%s\n{"started":"2025' "$record" && head -c 70000 /dev/zero; } >"$work/cut-zeros.jsonl"
for row in "torn.jsonl|24 bytes that a crash left: {\"started\":\"2025-06-01T1$" \
    "zeros.jsonl|4096 bytes that a crash left: 4096 NUL bytes$" \
    "cut-zeros.jsonl|70016 bytes that a crash left: {\"started\":\"2025 and 70000 NUL bytes$"; do
    station "a journal whose end a crash left as ${row%%|*}" "VESK_SIM_MODE=none" --station \
        --journal "$work/${row%%|*}" "$work/img.bin"
    until_true events_at_least "Ctrl-C stops" 1
    stop
    expect 0 err "cut off an unfinished last line of ${row#*|}"
    [ "$(cat "$work/${row%%|*}")" = "$record" ] || fail "the journal is not its whole lines: $(cat -v "$work/${row%%|*}")"
done

# --- signed images: checked once at the start ------------------------------
mkdir "$work/config"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null 2>&1 || fail "minisign made no key"
# minisign writes the key id without its leading zeros; the programs show all 16 digits.
key_id=$(printf '%016s' "$(sed -n '1s/.* //p' "$work/k.pub")" | tr ' ' 0)
cp "$work/img.bin" "$work/signed.bin"
minisign -S -s "$work/k.key" -m "$work/signed.bin" -t "product=vesk version=1.2.3" >/dev/null 2>&1 ||
    fail "minisign did not sign"
run "a station on an unsigned image" "XDG_CONFIG_HOME=$work/config VESK_SIM_MODE=bootloader VESK_SIM_LOG=1" \
    --station --key "$work/k.pub" "$work/img.bin"
expect 65 err "is refused: the image is not signed"
! grep -q "vesk-sim: unit" "$work/err" || fail "a request reached the Vesk"
rm -f "$work/journal.jsonl"
station "a station on a signed image" "XDG_CONFIG_HOME=$work/config VESK_SIM_UNITS=app:ST-S;$quick" \
    --station --key "$work/k.pub" --journal "$work/journal.jsonl" "$work/signed.bin"
until_true lines_at_least "$work/journal.jsonl" 1
stop
expect 0 out "signed, version 1\.2\.3 (key $key_id)"
[ "$(jq -c '[.key_id, .signed_version, .confirmed_version, .allowed_unsigned, .result]' "$work/journal.jsonl")" = \
    "[\"$key_id\",\"1.2.3\",\"1.2.3\",false,\"flashed\"]" ] || fail "the journal line does not say who signed what"

run "journal without a station" "" --journal "$work/j.jsonl" "$work/img.bin"
expect 64 err "give --station too"
run "station with a choice of unit" "" --station --all "$work/img.bin"
expect 64 err "give it no --serial"
: >"$work/empty.bin"
run "station, empty image" "" --station "$work/empty.bin"
expect 66 err "is empty"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the station behaved"
