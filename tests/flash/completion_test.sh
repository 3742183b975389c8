#!/bin/bash
# The bash completions (and the zsh and fish ones): options, the serial numbers, locations and paths of
# the attached units (through vesk-flash --list on the preloaded simulated bus),
# and firmware images.
#
#   completion_test.sh COMPLETION_DIR VESK_FLASH_DIR LIBVESK_SIM
set -u
dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The completion runs vesk-flash by name: a stand-in on PATH runs the real
# one on the simulated bus, and only it gets the preload.  A run still going
# after WAIT_SEC (a hang: it takes well under a second) is stopped, and noted
# in $work/hangs.
WAIT_SEC=60
mkdir "$work/bin"
cat >"$work/bin/vesk-flash" <<EOF
#!/bin/sh
timeout $WAIT_SEC env LD_PRELOAD="$3" ASAN_OPTIONS=verify_asan_link_order=0 \
    VESK_SIM_UNITS="app:SER-A,bootloader:SER-B;location=none" "$2/vesk-flash" "\$@"
rc=\$?
[ "\$rc" -ne 124 ] || echo "vesk-flash \$* was still running after $WAIT_SEC s: stopped" >>"$work/hangs"
exit "\$rc"
EOF
chmod +x "$work/bin/vesk-flash"
export PATH="$work/bin:$PATH"

# What completing the words of $1 gives, one per line, sorted.
completions() {
    read -r -a COMP_WORDS <<<"$1"
    [ "${1: -1}" = " " ] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$2"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

check() {
    local got
    got=$(completions "$1" "$2" | tr '\n' ' ')
    if [ "$got" != "$3" ]; then
        echo "FAIL: \"$1\" completes to \"$got\", expected \"$3\""
        [ ! -f "$work/hangs" ] || sed 's/^/  /' "$work/hangs"
        rm -f "$work/hangs"
        failures=$((failures + 1))
    fi
}

source "$dir/vesk-flash"
source "$dir/vesk-updater"
mkdir "$work/files"
touch "$work/files/fw.bin" "$work/files/notes.txt" "$work/files/maker.pub"
mkdir "$work/files/images"

check "vesk-flash --se" _vesk_flash "--serial "
check "vesk-flash --st" _vesk_flash "--station --station-name "
check "vesk-flash --j" _vesk_flash "--journal --json "
check "vesk-flash --serial " _vesk_flash "SER-A SER-B "
check "vesk-flash -s SER-B" _vesk_flash "SER-B "
check "vesk-flash --path " _vesk_flash "1-1:1.0 vesk-sim/1/bootloader/0 "
check "vesk-flash --p" _vesk_flash "--path --port "
check "vesk-flash --location " _vesk_flash "1-1 "
check "vesk-flash --port 1" _vesk_flash "1-1 "
check "vesk-flash $work/files/" _vesk_flash "$work/files/fw.bin $work/files/images "
check "vesk-flash --al" _vesk_flash "--all --allow-downgrade --allow-unsigned "
check "vesk-flash --key $work/files/" _vesk_flash "$work/files/images $work/files/maker.pub "
check "vesk-updater -platform off" _vesk_updater "offscreen "
check "vesk-flash --dr" _vesk_flash "--dry-run "

# zsh and fish: the files parse, and fish completes the same words.
zsh -n "$dir/../zsh-completion/_vesk-flash" || {
    echo "FAIL: the zsh completion does not parse"
    failures=$((failures + 1))
}
# fish_check WORDS EXPECTED: what fish completes for WORDS, sorted.
fish_check() {
    local got
    got=$(fish --no-config -c "source '$dir/../fish-completion/vesk-flash.fish'; complete -C '$1'" | cut -f1 | sort |
        tr '\n' ' ')
    if [ "$got" != "$2" ]; then
        echo "FAIL: fish: \"$1\" completes to \"$got\", expected \"$2\""
        failures=$((failures + 1))
    fi
}
fish_check "vesk-flash --se" "--serial "
fish_check "vesk-flash --serial " "SER-A SER-B "
fish_check "vesk-flash --location " "1-1 "
fish_check "vesk-flash --hi" "--history "

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "completions complete"
