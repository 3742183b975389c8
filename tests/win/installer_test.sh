#!/bin/sh
# vesk-updater-setup.exe in a wine of its own: a silent install puts the
# programs, the Start-menu entry, the uninstall entry and the key folder
# where they belong; the programs start and read the key folder; a silent
# uninstall takes all of it away again, but keeps keys an administrator
# put in the key folder.  Wine keeps no DACL of its own for a file (it
# shows one made from the Unix mode), so the folder's protection is seen
# only as far as that mode shows it; the programs' checks of it are
# test_trust_win's.
#
#   installer_test.sh WINE SETUP_EXE FILES_LIST VERSION WORK_DIR
#
# FILES_LIST names the files the installer ships, one a line.  Exits 77
# when no installer was made (no makensis).
set -u
wine=$1
setup=$2
list=$3
version=$4
work=$5
cases=0
# Seconds the uninstaller, which runs on from a copy of itself, may take.
UNINSTALL_SECONDS=120

if [ ! -f "$setup" ]; then
    echo "installer: no $setup was made (scripts/setup.sh windows installs nsis)"
    exit 77
fi
wineserver=$(dirname "$wine")/wineserver64
[ -x "$wineserver" ] || wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver64 || command -v wineserver)

# Wine keeps its server's folder in TMPDIR: here, not in the machine's /tmp.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR="$work/tmp"
rm -rf "$work"
mkdir -p "$work" "$TMPDIR"
trap '"$wineserver" -k 2>/dev/null' EXIT

fail() {
    echo "FAIL: $*"
    echo "  output: $(cat "$work/out" "$work/err" 2>/dev/null | tr -d '\r' | head -n 20)"
    exit 1
}

# check NAME COMMAND...: the command must succeed.
check() {
    name=$1
    shift
    cases=$((cases + 1))
    "$@" >/dev/null 2>&1 || fail "$name"
}

drive=$WINEPREFIX/drive_c
program=$drive/"Program Files/Vesk Updater"
shortcut=$drive/"ProgramData/Microsoft/Windows/Start Menu/Programs/Vesk Updater.lnk"
keys_parent=$drive/ProgramData/vesk-updater
keys=$keys_parent/keys.d
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\vesk-updater'
window_shipped() { grep -qx vesk-updater.exe "$list"; }

# The uninstall entry's value NAME, as `reg query` shows it.
reg_value() {
    "$wine" reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}

# Wine shows a folder's DACL as its Unix mode: the owner's bits for its
# user, the others' for Everyone (and none for Users or the group), and
# keeps a DACL it is given by changing the mode to match.
nothing_for_everyone() { [ $(($(stat -c '%#a' "$1") & 07)) -eq 0 ]; }

# The uninstaller as the installed-programs list runs it, silent: it hands
# over to a copy of itself and returns at once, so the test waits, with a
# bound, for the wine server to end, which it does once no program of the
# prefix runs any more.
uninstall() {
    "$wine" 'C:\Program Files\Vesk Updater\uninstall.exe' /S >"$work/out" 2>"$work/err" || fail "the uninstaller runs"
    check "the uninstaller ends" timeout "$UNINSTALL_SECONDS" "$wineserver" -w
}

if ! timeout 600 "$wine" wineboot --init >/dev/null 2>&1; then
    echo "installer: wine cannot run on this machine"
    exit 77
fi

"$wine" "$setup" /S >"$work/out" 2>"$work/err" || fail "the silent install succeeds"
while read -r file; do
    check "$file is installed" test -f "$program/$file"
done <"$list"
check "the uninstaller is installed" test -f "$program/uninstall.exe"
if window_shipped; then
    check "the Start menu names the window" test -f "$shortcut"
    check "the entry leads to the window" grep -qa 'vesk-updater.exe' "$shortcut"
else
    check "no Start-menu entry without the window" test ! -e "$shortcut"
fi

check "listed under the installed programs" test "$(reg_value DisplayName)" = "Vesk Updater"
check "with its version" test "$(reg_value DisplayVersion)" = "$version"
check "and its publisher" test -n "$(reg_value Publisher)"
check "and where it is" test "$(reg_value InstallLocation)" = 'C:\Program Files\Vesk Updater'
check "the uninstaller is named" test "$(reg_value UninstallString)" = '"C:\Program Files\Vesk Updater\uninstall.exe"'
check "and its silent run" test "$(reg_value QuietUninstallString)" = '"C:\Program Files\Vesk Updater\uninstall.exe" /S'
check "it cannot be changed, only removed" test "$(reg_value NoModify)" = 0x1 -a "$(reg_value NoRepair)" = 0x1
check "its size is given" test "$(($(reg_value EstimatedSize)))" -gt 0

check "the key folder is made" test -d "$keys"
check "empty" test -z "$(ls -A "$keys")"
check "the key folder's own DACL gives Everyone nothing" nothing_for_everyone "$keys"
check "nor does the folder it is in" nothing_for_everyone "$keys_parent"

cases=$((cases + 1))
"$wine" "$program/vesk-flash.exe" --version >"$work/out" 2>"$work/err" || fail "vesk-flash.exe starts"
grep -q "^vesk-flash $version" "$work/out" || fail "vesk-flash.exe says its version"
if window_shipped; then
    cases=$((cases + 1))
    "$wine" "$program/vesk-updater.exe" --version >"$work/out" 2>"$work/err" || fail "vesk-updater.exe starts"
    grep -q "$version" "$work/out" || fail "vesk-updater.exe says its version"
fi

# The empty folder configures no key: the image goes on to look for a
# Vesk, and finds none.  Once a key sits there, the image is refused
# before any Vesk is looked for: unsigned where Windows keeps the
# administrators' ownership, or, under wine, which shows every file as its
# user's, because the folder is passed over and no key is left to use.
head -c 1024 /dev/zero >"$drive/fw.bin"
cases=$((cases + 1))
"$wine" "$program/vesk-flash.exe" 'C:\fw.bin' >"$work/out" 2>"$work/err"
[ $? -eq 69 ] || fail "with no key, the image goes on to look for a Vesk"
printf 'untrusted comment: minisign public key 790DDA6FCBF46FB5\nRWS1b/TLb9oNeXClzBiQ0K0ig5y5n4OHrzZgqmqKIFDcfMaQCav848vS\n' \
    >"$keys/maker.pub"
cases=$((cases + 1))
"$wine" "$program/vesk-flash.exe" 'C:\fw.bin' >"$work/out" 2>"$work/err"
[ $? -eq 65 ] || fail "with a key in the system's folder, an unsigned image is refused"
grep -Eq 'keys\.d was ignored|no signature' "$work/err" || fail "and the refusal says why"
rm "$keys/maker.pub"

uninstall
check "the program folder is gone" test ! -e "$program"
check "the Start-menu entry is gone" test ! -e "$shortcut"
check "the uninstall entry is gone" sh -c "! '$wine' reg query '$uninstall_key'"
check "the empty key folder is gone" test ! -e "$keys_parent"

# Keys an administrator put there stay, with their folder.
"$wine" "$setup" /S >"$work/out" 2>"$work/err" || fail "a second silent install succeeds"
echo kept >"$keys/maker.pub"
uninstall
check "a key in the key folder is kept" test -f "$keys/maker.pub"
check "but the programs are gone" test ! -e "$program"

"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
rm -rf "$work"
echo "installer: $cases checks passed"
