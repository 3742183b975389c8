#!/bin/sh
# Builds the benchmarks (Release) into build-bench/ and runs them: the host
# cost of a flash-write exchange and of whole upgrades against the simulated
# device, of checking a signed image, the CPU share of a whole vesk-flash
# run, four units flashed side by side against one, then the window's CPU
# use while it polls an empty bus, with the simulator and with the system's
# hidapi.  docs/performance.md has figures.
#
#   sh bench/run.sh [WINDOW_SECONDS]      (default 30)
#
# VESK_BENCH_BUILD names another build folder; extra Google Benchmark flags
# go in BENCH_FLAGS, e.g. BENCH_FLAGS=--benchmark_filter=WriteChunk.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
window_seconds=${1:-30}
build=${VESK_BENCH_BUILD:-"$root/build-bench"}

case $window_seconds in
'' | *[!0-9]*)
    echo "bench/run.sh: WINDOW_SECONDS must be a whole number, not \"$window_seconds\"" >&2
    exit 64
    ;;
esac

sh "$root/scripts/setup.sh"

echo "== configure and build (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_BUILD_APP=ON \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target bench_upgrade bench_signature bench_journal bench_window_stall vesk-updater vesk-flash \
    vesk_sim_preload

echo "== machine"
echo "cores: $(nproc)"
echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "kernel: $(uname -sr)"
echo "compiler: $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt") ($(c++ --version | head -n 1))"

echo "== upgrade benchmarks"
# shellcheck disable=SC2086
"$build/bench/bench_upgrade" ${BENCH_FLAGS:-}

echo "== checking a signed image"
# shellcheck disable=SC2086
"$build/bench/bench_signature" ${BENCH_FLAGS:-}

echo "== CPU share of a whole vesk-flash run on the simulator"
sh "$root/bench/flash_cpu.sh" "$build/flash/vesk-flash" "$build/sim/libvesk-sim.so"

echo "== vesk-flash --all: four units against one, at 1 ms per report"
sh "$root/bench/flash_all.sh" "$build/flash/vesk-flash" "$build/sim/libvesk-sim.so"

echo "== station: 16 units at once, 32 over a minute, the journal's fsync"
sh "$root/bench/station.sh" "$build/flash/vesk-flash" "$build/sim/libvesk-sim.so"
# shellcheck disable=SC2086
"$build/bench/bench_journal" ${BENCH_FLAGS:-}

echo "== the window's longest stall: a silent unit, large files"
"$build/bench/bench_window_stall"

echo "== window polling with no device, ${window_seconds}s each"
sh "$root/bench/window_cpu.sh" "$build/app/vesk-updater" "$build/sim/libvesk-sim.so" "$window_seconds"
sh "$root/bench/window_cpu.sh" "$build/app/vesk-updater" "" "$window_seconds"
