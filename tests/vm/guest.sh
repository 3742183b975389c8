#!/bin/sh
# Runs inside the test VM, chrooted into the host's root: puts the
# simulated Vesk on the VM's HID bus with vesk-uhid and runs the real
# programs against it.  It only records what happened, in OUT; run-vm.sh
# judges it on the host.
#
#   guest.sh OUT IMAGE VESK_UHID VESK_FLASH VESK_UPDATER VESK_HID_LIST
set -eu
out=$1 image=$2 uhid=$3 flash=$4 updater=$5 hid_list=$6

export HOME="$out/home" TMPDIR="$out/tmp" XDG_RUNTIME_DIR="$out/xdg"
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

UHID_START_SEC=20 # the device appears within a second; TCG is slow
FLASH_SEC=60      # about 7 s: two reboot waits of 2 s, 32 writes; searches may take 5 and 10 s more
UPDATER_SEC=20    # the window looks at the bus within a second or two

say() { echo "vm-guest: $*"; }

now() { cut -d' ' -f1 /proc/uptime; }

# Sets `up` to the whole seconds since boot, without a fork.
read_uptime() {
    read -r up _ </proc/uptime
    up=${up%.*}
}

# Polls until the test `$2...` holds or $1 seconds pass.  0 or 1.
wait_for() {
    read_uptime
    deadline=$((up + $1))
    shift
    while ! "$@"; do
        read_uptime
        [ "$up" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

hidraw_present() { ls /dev/hidraw* >/dev/null 2>&1; }
hidraw_absent() { ! hidraw_present; }
hidraw_count_is() { [ "$(ls /dev/hidraw* 2>/dev/null | wc -l)" -eq "$1" ]; }

# start_uhid NAME [VAR=value...]: vesk-uhid in the background, its log in OUT/NAME.uhid.log.
start_uhid() {
    name=$1
    shift
    env VESK_SIM_LOG=1 "$@" "$uhid" --ready-file "$out/$name.ready" 2>"$out/$name.uhid.log" &
    uhid_pid=$!
    if ! wait_for "$UHID_START_SEC" test -e "$out/$name.ready" || ! wait_for "$UHID_START_SEC" hidraw_present; then
        say "$name: vesk-uhid did not bring up a hidraw node"
        sed "s/^/  $name.uhid| /" "$out/$name.uhid.log"
        return 1
    fi
}

# stop_uhid NAME: SIGTERM, then its exit status in OUT/NAME.uhid.rc.
stop_uhid() {
    kill -TERM "$uhid_pid"
    rc=0
    wait "$uhid_pid" || rc=$?
    echo "$rc" >"$out/$1.uhid.rc"
    wait_for "$UHID_START_SEC" hidraw_absent || say "$1: a hidraw node outlived vesk-uhid"
}

# run_case NAME SECONDS COMMAND...: output in OUT/NAME.out, exit status in OUT/NAME.rc.
run_case() {
    name=$1 limit=$2
    shift 2
    start=$(now)
    rc=0
    timeout "$limit" "$@" >"$out/$name.out" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$out/$name.rc"
    say "$name: exit status $rc after $(echo "$(now) $start" | awk '{printf "%.1f", $1 - $2}') s"
    sed "s/^/  $name| /" "$out/$name.out"
}

# The uhid device as the kernel and the real hidapi list it.
start_uhid enumerate
cat /sys/class/hidraw/hidraw*/device/uevent >"$out/enumerate.uevent" 2>&1 || true
run_case enumerate 30 "$hid_list"
stop_uhid enumerate

# A whole upgrade: application, reboot, bootloader, writes, verify, reboot, application.
start_uhid flash VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/flash.dump"
run_case flash "$FLASH_SEC" "$flash" "$image"
stop_uhid flash

# The bootloader refuses the verify.
start_uhid verify VESK_SIM_MODE=bootloader VESK_SIM_FAULT=verify-fail
run_case verify "$FLASH_SEC" "$flash" "$image"
stop_uhid verify

# Two units: --list shows both through the kernel, and --serial flashes
# one of them while the other receives nothing.
start_uhid crowd VESK_SIM_UNITS="app:SER-A;flash-out=$out/crowd-a.dump,app:SER-B;flash-out=$out/crowd-b.dump;version=2.0.0"
wait_for "$UHID_START_SEC" hidraw_count_is 2 || say "crowd: two hidraw nodes did not appear"
run_case crowd-list 30 "$flash" --list
run_case crowd "$FLASH_SEC" "$flash" --serial SER-A "$image"
stop_uhid crowd

# Two units that report one serial and hang on no USB port: both are
# listed, and --all refuses them both before anything is sent, since
# neither could be found again after its reboot.
start_uhid twins VESK_SIM_UNITS="app:SER-T;flash-out=$out/twins-a.dump,app:SER-T;flash-out=$out/twins-b.dump"
wait_for "$UHID_START_SEC" hidraw_count_is 2 || say "twins: two hidraw nodes did not appear"
run_case twins-list 30 "$flash" --list
run_case twins "$FLASH_SEC" "$flash" --all "$image"
stop_uhid twins

# Two programs at once: while vesk-flash writes, the window starts; it must
# keep off the device, and the flash must come out whole.
start_uhid programs VESK_SIM_MODE=app VESK_SIM_FLASH_OUT="$out/programs.dump"
"$flash" "$image" >"$out/programs.out" 2>&1 </dev/null &
flash_pid=$!
wait_for "$FLASH_SEC" grep -q "Uploading Firmware" "$out/programs.out" || say "programs: the flash did not start"
QT_QPA_PLATFORM=offscreen stdbuf -oL -eL "$updater" >"$out/programs-window.out" 2>&1 </dev/null &
window_pid=$!
rc=0
wait "$flash_pid" || rc=$?
echo "$rc" >"$out/programs.rc"
say "programs: vesk-flash exit status $rc with the window started during it"
# Once the flash is over, the window may take the device; vesk-flash may not.
wait_for "$UPDATER_SEC" grep -q "Vesk found" "$out/programs-window.out" || true
run_case programs-second 30 "$flash" "$image"
kill -TERM "$window_pid" 2>/dev/null || true
wait "$window_pid" || true
stop_uhid programs

# The power goes in the middle of the page writes: the unit vanishes, and
# comes back in its bootloader.  The first vesk-flash fails; a second one
# completes the upgrade.
start_uhid cut VESK_SIM_MODE=app
"$flash" "$image" >"$out/cut.out" 2>&1 </dev/null &
flash_pid=$!
wait_for "$FLASH_SEC" grep -q "bootloader write page=9 " "$out/cut.uhid.log" || say "cut: the writes did not start"
kill -KILL "$uhid_pid"
wait "$uhid_pid" 2>/dev/null || true
rc=0
wait "$flash_pid" || rc=$?
echo "$rc" >"$out/cut.rc"
say "cut: vesk-flash exit status $rc after the unit vanished mid-write"
sed "s/^/  cut| /" "$out/cut.out"
wait_for "$UHID_START_SEC" hidraw_absent || say "cut: a hidraw node outlived the unit"
start_uhid cut-again VESK_SIM_MODE=bootloader VESK_SIM_FLASH_OUT="$out/cut-again.dump"
run_case cut-again "$FLASH_SEC" "$flash" "$image"
stop_uhid cut-again

# The window finds the device; its console lines are flushed line by line
# because it is stopped by a signal.
start_uhid updater VESK_SIM_MODE=app
QT_QPA_PLATFORM=offscreen stdbuf -oL -eL "$updater" >"$out/updater.out" 2>&1 </dev/null &
updater_pid=$!
start=$(now)
wait_for "$UPDATER_SEC" grep -q "Vesk found" "$out/updater.out" || true
kill -TERM "$updater_pid" 2>/dev/null || true
wait "$updater_pid" || true
say "updater: stopped after $(echo "$(now) $start" | awk '{printf "%.1f", $1 - $2}') s"
sed "s/^/  updater| /" "$out/updater.out"
stop_uhid updater

dmesg >"$out/dmesg.txt" 2>&1 || true
touch "$out/guest.done"
say "done"
