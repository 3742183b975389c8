#!/bin/sh
# vesk-flash as people script it: a table of command lines run against the
# preloaded simulated bus, each checked for its exit status and the lines
# that matter, then the runs that flash: JSON events, a reader that leaves,
# Ctrl-C, several units at once, units told apart by port, a late unit.
#
#   cli_test.sh VESK_FLASH LIBVESK_SIM
set -u
flash=$1
sim=$2

# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

# A lock folder of the test's own: other programs of the same user may be
# holding the user's lock.
mkdir -m 0700 "$work/run"

# run NAME "VAR=value ..." ARGS...: vesk-flash on the simulator; status in $rc.
run() {
    name=$1 vars=$2
    shift 2
    # shellcheck disable=SC2086 # the settings are words without spaces
    timeout "$WAIT_SEC" env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 $vars "$flash" "$@" \
        >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" -ne 124 ] || fail "still running after $WAIT_SEC s: stopped"
}

head -c $((8 * 128)) /dev/urandom >"$work/img.bin"
two="VESK_SIM_UNITS=app:SER-A,app:SER-B"
three="VESK_SIM_UNITS=app:SER-A,bootloader:SER-B,app:SER-C;version=2.0.1"

# --- the table -----------------------------------------------------------
run "no file" "" ; expect 64 err "no image file given"
run "unknown option" "" --frobnicate x.bin; expect 64 err "unknown option"
run "two ways to choose" "" --serial A --all "$work/img.bin"; expect 64 err "give one"
run "list takes no file" "" --list "$work/img.bin"; expect 64 err "takes no file"
run "bad wait" "" --wait=soon "$work/img.bin"; expect 64 err "whole number of seconds"
run "history takes no file" "" --history "$work/img.bin"; expect 64 err "--history takes no file"
run "dry run at a station" "" --dry-run --station "$work/img.bin"; expect 64 err "--dry-run checks one upgrade"
run "help" "" --help; expect 0 out "--serial=SERIAL" out "75 "
run "unreadable file" "" "$work/absent.bin"; expect 66 err "cannot read the image file"
run "unknown serial" "$two" --serial NOPE "$work/img.bin"; expect 69 err "no Vesk with serial number NOPE"
run "several, none chosen" "$two" "$work/img.bin"
expect 64 err "several Vesk devices are attached" err "application SER-A at" err "application SER-B at"
run "list, none" "VESK_SIM_MODE=none" --list; expect 0 out "^no Vesk is attached$"
run "list, one" "" -l; expect 0 out "^MODE  *SERIAL  *LOCATION  *PATH  *VERSION$" out "^application  VSIM00000001  *1-1  *1-1:1.0  1.2.3$"
[ "$(wc -l <"$work/out")" -eq 2 ] || fail "$(wc -l <"$work/out") lines, expected a heading and 1"
run "list, three" "$three" --list
expect 0 out "^bootloader   SER-B  *1-2  *1-2:2.0$" out "SER-C .*  2.0.1$"
[ "$(wc -l <"$work/out")" -eq 4 ] || fail "$(wc -l <"$work/out") lines, expected a heading and 3"
name="another program holds the lock"
XDG_RUNTIME_DIR="$work/run" flock -n "$work/run/vesk-updater.lock" \
    env LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 "$flash" "$work/img.bin" >"$work/out" 2>"$work/err"
rc=$?
expect 75 err "another program is using the Vesk"

# --- the table, on: JSON that stays JSON, units told apart by their port ---
run "serial and location" "" --serial A --location 1-1 "$work/img.bin"; expect 64 err "give one"
run "usage error, JSON" "" --json --frobnicate x.bin; expect 64 err "unknown option"
[ "$(jq -c '[.event, .status]' "$work/out")" = '["result",64]' ] || fail "no result line with status 64"
run "file name not UTF-8, JSON" "" --json "$work/absent-$(printf '\377\300').bin"; expect 66
json_lines || fail "standard output is not JSON lines in UTF-8"
twins="VESK_SIM_UNITS=bootloader:SER-D;flash-out=$work/d1.bin,bootloader:SER-D;flash-out=$work/d2.bin"
run "list, one serial twice, one unit off USB" "$twins,bootloader:SER-E;location=none" --list
expect 0 out "^bootloader   SER-D  *1-1  " out "^bootloader   SER-D  *1-2  " out "^bootloader   SER-E  *-  "
run "list, a version not UTF-8, JSON" "VESK_SIM_VERSION=$(printf '1.\377\300\200x\342\202')" --list --json
expect 0
json_lines || fail "standard output is not JSON lines in UTF-8"
# 0x80 and 0x82 alone are C1 controls to an 8-bit terminal: they are made harmless first.
[ "$(jq -r 'select(.version) | .version' "$work/out")" = "$(printf '1.\357\277\275\357\277\275?x\357\277\275?')" ] ||
    fail "the broken bytes are not each replaced"
run "list, a lone C1 byte in a version" "VESK_SIM_VERSION=$(printf '1.\2332J')" --list
expect 0 out "  1\.?2J$"
! grep -q "$(printf '\233')" "$work/out" || fail "a raw CSI byte reached the terminal"
run "one serial, two units" "$twins" --serial SER-D "$work/img.bin"
expect 64 err "choose one with --location or --path" err "SER-D at USB port 1-2"
run "an empty serial" "" --serial "" "$work/img.bin"
expect 64 err "--serial takes a serial number"
rm -f "$work/d1.bin" "$work/d2.bin"
run "all, one serial twice" "$twins" --all "$work/img.bin"
expect 0 out "^SER-D at 1-1  *flashed$" out "^SER-D at 1-2  *flashed$" out "^SER-D at 1-1: [0-9]*%  " \
    out "^SER-D at 1-2: [0-9]*%  "
grep -q "^SER-D[: ] " "$work/out" && fail "a line names SER-D without its port"
cmp -s "$work/img.bin" "$work/d1.bin" && cmp -s "$work/img.bin" "$work/d2.bin" || fail "a twin does not hold the image"
# Nowhere to keep a lock file: the run is unguarded, and says so whatever it prints.
for how in -q --json; do
    run "no place for the lock, $how" "XDG_RUNTIME_DIR= XDG_CACHE_HOME=$work/img.bin" $how "$work/img.bin"
    expect 0 err "warning: no lock file could be made"
done

# --- runs that flash ------------------------------------------------------
run "plain success" "VESK_SIM_MODE=app VESK_SIM_FLASH_OUT=$work/plain.bin" "$work/img.bin"
expect 0 out "img.bin flashed: VSIM00000001 at 1-1 now runs 1\.2\.3 (was 1\.2\.3)$"
cmp -s "$work/img.bin" "$work/plain.bin" || fail "the flash does not hold the image"
! grep -q "\[E\]" "$work/out" "$work/err" || fail "a successful run shows an [E] line"

run "failure gives the reason" "VESK_SIM_MODE=bootloader VESK_SIM_FAULT=verify-fail" "$work/img.bin"
expect 74 err "VSIM00000001: The Vesk refused the check of the written image (it answered -1)\. The Vesk stays in its bootloader, its image partly written; run vesk-flash --location 1-1 $work/img.bin to finish\."
run "a refused write names its pages" "VESK_SIM_MODE=bootloader VESK_SIM_FAULT=write-fail:2" "$work/img.bin"
expect 74 err ": The Vesk refused the write of pages 3 to 5 (it answered -1)\."

run "json" "VESK_SIM_UNITS=bootloader:SER-J" --json "$work/img.bin"
expect 0
if ! jq -e . "$work/out" >/dev/null 2>&1; then
    fail "standard output is not JSON lines"
else
    events=$(jq -r '.event + (if .phase then ":" + .phase else "" end)' "$work/out" | uniq | tr '\n' ' ')
    [ "$events" = "image device phase:write progress phase:verify phase:restart phase:done result " ] ||
        fail "events in order: $events"
    [ "$(jq -s '.[-1].status' "$work/out")" = 0 ] || fail "the last event is not a result with status 0"
    [ "$(jq -s '[.[] | select(.event == "progress") | .percent] | .[-1]' "$work/out")" = 100 ] ||
        fail "progress does not end at 100"
fi

run "json failure" "VESK_SIM_MODE=bootloader VESK_SIM_FAULT=verify-fail" --json "$work/img.bin"
expect 74
[ "$(jq -r 'select(.event == "error") | [.detail, .step, .cause, .status, .state] | join(",")' "$work/out")" = \
    "Firmware verification failed,verify,refused,-1,bootloader-partial" ] ||
    fail "no error event with the outcome's fields"
jq -r 'select(.event == "error") | .reason' "$work/out" | grep -q "The Vesk refused the check of the written image" ||
    fail "no error event with the reason in plain words"

# The geometry lacks "Total": logged on no line of its own, and named all the same.
run "json, a geometry without Total" "VESK_SIM_MODE=app VESK_SIM_FAULT=flash-shape:no-total" --json "$work/img.bin"
expect 74
[ "$(jq -r 'select(.event == "error") | [.step, .cause, .key, .state] | join(",")' "$work/out")" = \
    "geometry,geometry-value,Total,unchanged" ] || fail "the error event does not name the missing value"
jq -r 'select(.event == "error") | .reason' "$work/out" | grep -q 'has no usable "Total"' ||
    fail "the reason does not name the missing value"
[ "$(jq -s '.[-1].status' "$work/out")" = 74 ] || fail "the last event is not a result with status 74"

name="json, the reader leaves early"
{
    env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 VESK_SIM_MODE=bootloader \
        VESK_SIM_FLASH_OUT="$work/early.bin" "$flash" --json "$work/img.bin" 2>"$work/err"
    echo $? >"$work/rc"
} | head -1 >"$work/out"
rc=$(cat "$work/rc")
expect 0 out '"event":"image"'
cmp -s "$work/img.bin" "$work/early.bin" || fail "the flash does not hold the image"

# Slow enough on the wire that the stop comes long before the last page.
name="Ctrl-C in the middle of the writes"
head -c $((192 * 128)) /dev/urandom >"$work/big.bin"
env XDG_RUNTIME_DIR="$work/run" LD_PRELOAD="$sim" ASAN_OPTIONS=verify_asan_link_order=0 VESK_SIM_MODE=bootloader \
    VESK_SIM_WIRE_DELAY_US=2000 "$flash" --json "$work/big.bin" >"$work/out" 2>"$work/err" &
pid=$!
until_true grep -q '"event":"progress"' "$work/out"
kill -INT "$pid"
finish "$pid"
expect 130 out '"event":"result","status":130' out "run vesk-flash --location 1-1 $work/big.bin to finish"
[ "$(jq -r 'select(.event == "error") | .state' "$work/out")" = "bootloader-partial" ] ||
    fail "no error event saying the unit is partly written"

run "all, one refuses a write" \
    "VESK_SIM_UNITS=app:SER-A;flash-out=$work/a.bin,app:SER-B;fault=write-fail:2,bootloader:SER-C;flash-out=$work/c.bin" \
    --all "$work/img.bin"
expect 74 out "^SER-A  *flashed$" out "^SER-B  *failed: " out "^SER-C  *flashed$" err "SER-B: The Vesk refused the write of pages 3 to 5"
cmp -s "$work/img.bin" "$work/a.bin" && cmp -s "$work/img.bin" "$work/c.bin" || fail "a flashed unit does not hold the image"
for u in SER-A SER-C; do
    [ "$(grep -c "^$u: " "$work/out")" -ge 3 ] || fail "$u has no progress lines of its own"
done
! grep -v '^SER-[ABC]: [0-9]*%  [0-9.]*/[0-9.]* KiB$' "$work/out" | grep -q 'SER-.*SER-' || fail "progress lines garbled"

run "all, one cannot be opened and one refuses a write" \
    "VESK_SIM_UNITS=bootloader:SER-A;refuse-open=bootloader,bootloader:SER-B;fault=write-fail:2" \
    --all "$work/img.bin"
expect 74 out "^SER-A  *failed: This user may not open the Vesk" out "^SER-B  *failed: "

for how in "--port 1-2" "--path 1-2:2.0"; do
    rm -f "$work/d1.bin" "$work/d2.bin"
    # shellcheck disable=SC2086 # the option and its value are two words
    run "one of two with the same serial, $how" "$twins" $how "$work/img.bin"
    expect 0
    cmp -s "$work/img.bin" "$work/d2.bin" || fail "the unit chosen does not hold the image"
    [ ! -s "$work/d1.bin" ] || fail "the other unit was written"
done

run "wait for a late unit" "VESK_SIM_UNITS=none,app:SER-W;after-ms=1000" -q --wait=60 --serial SER-W "$work/img.bin"
expect 0
[ ! -s "$work/out" ] || fail "-q printed on standard output"
run "wait, no time at all" "VESK_SIM_MODE=none" --wait=0 "$work/img.bin"; expect 69 err "no Vesk is attached"

# --- signed images -----------------------------------------------------------
# Keys and signatures made by minisign itself.  No key folder of the machine
# or the user counts: XDG_CONFIG_HOME is the test's own, and empty.
mkdir "$work/config" "$work/sig"
plain="XDG_CONFIG_HOME=$work/config"
logged="$plain VESK_SIM_LOG=1"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null 2>&1 &&
    minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null 2>&1 || fail "minisign made no keys"
# minisign writes the key id without its leading zeros; the programs show all 16 digits.
key_id=$(printf '%016s' "$(sed -n '1s/.* //p' "$work/k.pub")" | tr ' ' 0)
# signed NAME COMMENT [MINISIGN-OPTION]: a copy of the image in sig/, signed with k.key.
signed() {
    cp "$work/img.bin" "$work/sig/$1.bin"
    minisign -S ${3-} -s "$work/k.key" -m "$work/sig/$1.bin" -t "$2" >/dev/null 2>&1 || fail "minisign did not sign $1"
}
signed good "product=vesk version=1.2.3"
signed legacy "product=vesk version=1.2.3" -l
signed newer "product=vesk version=1.3.0"
signed other-product "product=desk version=1.2.3"
signed no-product "version=1.2.3"
for f in altered comment keyid truncated empty crlf base64 long algorithm unsigned; do
    cp "$work/img.bin" "$work/sig/$f.bin"
    cp "$work/sig/good.bin.minisig" "$work/sig/$f.bin.minisig"
done
printf '\377' | dd of="$work/sig/altered.bin" bs=1 seek=100 conv=notrunc 2>/dev/null
sed -i '3s/version=1.2.3/version=9.2.3/' "$work/sig/comment.bin.minisig"
head -c 60 "$work/sig/good.bin.minisig" >"$work/sig/truncated.bin.minisig"
: >"$work/sig/empty.bin.minisig"
sed -i 's/$/\r/' "$work/sig/crlf.bin.minisig"
sed -i '2s/^..../!!!!/' "$work/sig/base64.bin.minisig"
sed -i "3s/\$/ $(printf '%01200d' 0)/" "$work/sig/long.bin.minisig"
sed -i '2s/^RU/QU/' "$work/sig/algorithm.bin.minisig"
# The fourth base64 digit holds key id bits only: another digit there names another key.
digit=$(sed -n '2s/^...\(.\).*/\1/p' "$work/sig/keyid.bin.minisig")
[ "$digit" = A ] && other=B || other=A
sed -i "2s/^\(...\)./\1$other/" "$work/sig/keyid.bin.minisig"
rm "$work/sig/unsigned.bin.minisig"

# Each refusal: 65, the reason, and not one request to the Vesk.
for row in "altered|altered" "comment|altered" "truncated|not a minisign signature" "empty|not a minisign signature" \
    "crlf|not a minisign signature" "base64|not a minisign signature" "long|not a minisign signature" \
    "algorithm|not a minisign signature" "other-product|another product" "no-product|another product" \
    "unsigned|not signed" "keyid|a key that is not trusted"; do
    run "refused: ${row%%|*}" "$logged VESK_SIM_FLASH_OUT=$work/flash.bin" --key "$work/k.pub" "$work/sig/${row%%|*}.bin"
    expect 65 err "is refused: .*${row#*|}.*nothing was sent to the Vesk"
    ! grep -q "vesk-sim: unit" "$work/err" || fail "a request reached the Vesk"
done
run "refused: another key" "$logged" --json --key "$work/other.pub" "$work/sig/good.bin"
expect 65 out "a key that is not trusted"
[ "$(jq -r 'select(.event == "error") | [.step, .cause, .key_id] | join(",")' "$work/out")" = "signature,unknown-key,$key_id" ] ||
    fail "the error event does not name the unknown signer"
! grep -q "vesk-sim: unit" "$work/err" || fail "a request reached the Vesk"
run "refused: a downgrade" "$logged VESK_SIM_VERSION=2.0.0" --key "$work/k.pub" "$work/sig/good.bin"
expect 65 err "runs 2\.0\.0, newer than the signed 1\.2\.3"
! grep "vesk-sim: unit" "$work/err" | grep -qv " version" || fail "more than the version question reached the Vesk"
run "a downgrade allowed" "$plain VESK_SIM_VERSION=2.0.0" --allow-downgrade --key "$work/k.pub" "$work/sig/newer.bin"
expect 74 err "came back running 2\.0\.0, not the signed 1\.3\.0"

for f in good legacy; do
    run "signed, $f" "$plain VESK_SIM_FLASH_OUT=$work/flash.bin" --key "$work/k.pub" "$work/sig/$f.bin"
    expect 0 out "^.*$f.bin: signed, version 1\.2\.3 (key $key_id)$"
    [ "$(head -n 1 "$work/out")" = "$work/sig/$f.bin: signed, version 1.2.3 (key $key_id)" ] || fail "the first line does not name the signer"
    cmp -s "$work/img.bin" "$work/flash.bin" || fail "the flash does not hold the image"
done
run "signed, JSON" "$plain" --json --key "$work/k.pub" "$work/sig/good.bin"
expect 0
[ "$(jq -c 'select(.event == "image") | [.signed, .key_id, .signed_version, .allowed_unsigned]' "$work/out")" = \
    "[true,\"$key_id\",\"1.2.3\",false]" ] || fail "the image event does not name the signer"
run "the Vesk comes back running another version" "$plain" --json --key "$work/k.pub" "$work/sig/newer.bin"
expect 74
[ "$(jq -r 'select(.event == "error") | [.cause, .signed_version, .running_version] | join(",")' "$work/out")" = \
    "version-mismatch,1.3.0,1.2.3" ] || fail "the error event does not name both versions"
run "unsigned allowed" "$plain" --allow-unsigned --key "$work/k.pub" "$work/sig/altered.bin"
expect 0 out "altered.bin: not signed by a trusted key (.*), flashed as --allow-unsigned asks"
run "no key trusted" "$plain" "$work/sig/unsigned.bin"
expect 0 out "unsigned.bin: unsigned$"
run "a key file that is no key" "$plain" --key "$work/img.bin" "$work/sig/good.bin"
expect 65 err "ignored: "

# Files that can never be flashed, and signed versions that can never be
# confirmed, are refused before the Vesk (an application, which would have
# been rebooted first) hears a single request.
signed long-version "product=vesk version=1.4.0-rc.1+build.20240611.abcdef01"
signed v32 "product=vesk version=1.2.3.$(printf %026d 0)"
: >"$work/empty.bin"
printf ':020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n' >"$work/fw.hex"
{ printf 'UF2\nWQ]\236'; head -c 504 /dev/zero; } >"$work/fw.uf2"
{ printf '\177ELF\001\001\001'; head -c 1017 /dev/zero; } >"$work/fw.elf"
{ printf 'DfuSe\001'; head -c 1018 /dev/zero; } >"$work/fw.dfu"
truncate -s 2G "$work/huge.bin"
for row in "empty.bin||The image is empty|66" "fw.hex||in Intel HEX format, not a raw image" \
    "fw.uf2||in UF2 format" "fw.elf||in ELF format" "fw.dfu||in DfuSe format" \
    "huge.bin||larger than the 16777216 bytes any Vesk image can be" \
    "sig/long-version.bin|--key $work/k.pub|longer than the 32 bytes a Vesk can report"; do
    file=${row%%|*} rest=${row#*|}
    said=${rest#*|} status=65
    case $said in *"|66") said=${said%|66} status=66 ;; esac
    # shellcheck disable=SC2086 # the option is a word or nothing
    run "refused before any request: $file" "$logged" ${rest%%|*} "$work/$file"
    expect "$status" err "is refused: .*$said.*nothing was sent to the Vesk"
    ! grep -q "vesk-sim: unit" "$work/err" || fail "a request reached the Vesk"
done
run "a signed version of 32 bytes" "$plain VESK_SIM_VERSION=1.2.3.$(printf %026d 0)" --key "$work/k.pub" "$work/sig/v32.bin"
expect 0 out "v32.bin: signed, version 1\.2\.3\.0* (key $key_id)$"
# A version that cannot be read, or compared, cannot rule out going back.
for row in "refuse:version|VESK_SIM_FAULT" "beta|VESK_SIM_VERSION"; do
    run "signed, the running version ${row%%|*}" "$logged ${row#*|}=${row%%|*}" --key "$work/k.pub" "$work/sig/newer.bin"
    expect 65 err "could not be read or compared with the signed 1\.3\.0"
    ! grep "vesk-sim: unit" "$work/err" | grep -qv " version" || fail "more than the version question reached the Vesk"
done

# Keys that are configured but cannot be used let nothing through; the
# refusal names what was ignored.  An empty folder configures nothing.
# keyed NAME MODE: a key folder of its own under $work/NAME holding k.pub.
keyed() {
    mkdir -p "$work/$1/vesk-updater/keys.d"
    cp "$work/k.pub" "$work/$1/vesk-updater/keys.d/k.pub"
    chmod "$2" "$work/$1/vesk-updater/keys.d"
    chmod 644 "$work/$1/vesk-updater/keys.d/k.pub"
}
keyed group-writable 775
keyed link-folder 755
mv "$work/link-folder/vesk-updater/keys.d" "$work/link-folder/real.d"
ln -s "$work/link-folder/real.d" "$work/link-folder/vesk-updater/keys.d"
keyed link-file 755
mv "$work/link-file/vesk-updater/keys.d/k.pub" "$work/link-file/k.pub"
ln -s "$work/link-file/k.pub" "$work/link-file/vesk-updater/keys.d/k.pub"
ignored_rows="group-writable|writable.by.others link-folder|a.link link-file|a.link"
if [ "$(id -u)" -eq 0 ]; then
    keyed other-owner 755
    chown 65534 "$work/other-owner/vesk-updater/keys.d/k.pub"
    ignored_rows="$ignored_rows other-owner|owned.by.the.wrong.user"
fi
for row in $ignored_rows; do
    for f in altered good unsigned; do
        run "the only key ignored: ${row%%|*}, $f" "XDG_CONFIG_HOME=$work/${row%%|*} VESK_SIM_LOG=1" -q "$work/sig/$f.bin"
        expect 65 err "keys.d.* was ignored: ${row#*|}" err "is refused: .*none that can be used.*nothing was sent"
        ! grep -q "vesk-sim: unit" "$work/err" || fail "a request reached the Vesk"
    done
done
keyed crlf 755
sed -i 's/$/\r/' "$work/crlf/vesk-updater/keys.d/k.pub"
run "a key with CRLF line ends: signed" "XDG_CONFIG_HOME=$work/crlf" "$work/sig/good.bin"
expect 0 out "good.bin: signed, version 1\.2\.3 (key $key_id)$"
run "a key with CRLF line ends: altered" "XDG_CONFIG_HOME=$work/crlf" -q "$work/sig/altered.bin"
expect 65 err "altered"
mkdir -p -m 777 "$work/empty-folder/vesk-updater/keys.d"
run "an empty key folder" "XDG_CONFIG_HOME=$work/empty-folder" "$work/sig/unsigned.bin"
expect 0 out "unsigned.bin: unsigned$"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "every command line behaved"
