#!/bin/sh
# The cost of a crowded bus: in Debian's kernel under qemu (the VM test's
# tests/vm/vm.sh), two Vesks on USB (vesk-gadget on dummy_hcd) measured
# alone, then beside forty other HID devices (bench_uhid_crowd, through
# uhid): one enumeration with the real hidapi, every device and the Vesk's
# vendor alone (bench_enumerate); one `vesk-flash --list`; the window's CPU
# while it polls (every 300 ms); `vesk-flash --all` on the two units.  Then
# how soon after the kernel's uevent the bus watch hears one unit plugged
# in or pulled out, and its listing shows it, crowded and alone.
# Prints each figure and its ratio crowded / alone, and, from perf in the
# guest, where the polling window's time goes.  Under TCG every figure is
# slower than on hardware; the ratios are what carry over.
#
#   sh bench/crowded_bus.sh
#
# Builds Release into build-bench/ (VESK_BENCH_BUILD names another
# folder).  Needs what the VM test needs: qemu, busybox-static and the
# kernel package, which it fetches once into the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BENCH_BUILD:-"$root/build-bench"}
IMAGE_PAGES=384 # the default App area, 48 KiB
VM_QEMU_SEC=600
vm_lib=$root/tests/vm
# shellcheck source=tests/vm/vm.sh
. "$vm_lib/vm.sh"

echo "== configure and build (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_BUILD_APP=ON \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target vesk-gadget vesk-flash vesk-updater bench_uhid_crowd bench_enumerate \
    vesk-watch-probe

work=$build/bench/crowded
mkdir -p "$work"
work=$(cd "$work" && pwd)
vm_paths_carried skip "$build" "$work" "$vm_lib" "$root"
vm_host_checks
vm_kernel

dir=$work/run
rm -rf "$dir"
mkdir -p "$dir"
image=$dir/image.bin
sh "$root/scripts/make-sample.sh" "$image" "$IMAGE_PAGES"
say "booting the VM; console in $dir/console.log"
vm_start "$dir" "$root/bench/crowded_guest.sh" "$dir/out $build/sim/gadget/vesk-gadget $build/flash/vesk-flash \
$build/app/vesk-updater $build/bench/bench_uhid_crowd $build/bench/bench_enumerate $image \
$build/sim/vesk-watch-probe"
vm_wait
vm_finished "$dir" "benchmark"
[ ! -s "$dir/out/usb.skip" ] || skip "$(cat "$dir/out/usb.skip")"

echo "== machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); the guest: one CPU under TCG"
echo "== results (alone, then beside forty other HID devices)"
cat "$dir/out/results.txt"
echo "== crowded / alone"
awk '
    { for (i = 2; i <= NF; i++) if (split($i, kv, "=") == 2) v[$1, kv[1]] = kv[2] }
    /enumerate every device/ { e[$1, "all"] = $5; c[$1, "all"] = $8 }
    /enumerate vendor 0x20a0/ { e[$1, "vendor"] = $5; c[$1, "vendor"] = $8 }
    END {
        for (w = 0; w < 2; w++) {
            way = w ? "vendor" : "all"
            printf "one enumeration, %s: %.2f wall (%s ms -> %s ms), %.2f CPU (%s ms -> %s ms)\n",
                w ? "vendor 0x20a0" : "every device", e["crowded", way] / e["alone", way], e["alone", way],
                e["crowded", way], c["crowded", way] / c["alone", way], c["alone", way], c["crowded", way]
        }
        printf "vesk-flash --list: %.2f (%s ms -> %s ms)\n", v["crowded", "list_ms"] / v["alone", "list_ms"], v["alone", "list_ms"], v["crowded", "list_ms"]
        printf "window CPU while polling: %.2f (%s %% -> %s %% of one core, schedstat)\n", v["crowded", "window_sched_pct"] / v["alone", "window_sched_pct"], v["alone", "window_sched_pct"], v["crowded", "window_sched_pct"]
        printf "vesk-flash --all, two units: %.2f (%s ms -> %s ms)\n", v["crowded", "all_ms"] / v["alone", "all_ms"], v["alone", "all_ms"], v["crowded", "all_ms"]
        for (w = 0; w < 2; w++) {
            l = w ? "plug_alone" : "plug_crowded"
            if ((l, "changes") in v)
                printf "uevent to seen, %s bus (%s): %s changes, watch woke: median %s ms; listed: median %s ms, worst %s ms\n",
                    w ? "empty" : "crowded", v[l, "source"], v[l, "changes"], v[l, "heard_median_ms"],
                    v[l, "listed_median_ms"], v[l, "listed_worst_ms"]
        }
    }' "$dir/out/results.txt"
for label in alone crowded; do
    profile=$dir/out/$label.perf-dso.txt
    [ -s "$profile" ] || continue
    echo "== where the polling window's time goes, $label (perf, by library; $dir/out/$label.perf-sym.txt by function)"
    grep -v '^#' "$profile" | grep -v '^$' | head -n 12
done
