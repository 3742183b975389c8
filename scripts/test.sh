#!/bin/sh
# Builds everything and runs every test: the main build's CTest suite, the
# static checks, the device-side tests again under AddressSanitizer and
# UBSan, the Windows cross build with its installer and tests under wine (the
# installed window end to end among them), a bounded run
# of every fuzz target, and the Debian package's install test.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh test

JOBS=${JOBS:-2}
export QT_QPA_PLATFORM=offscreen

echo "== build and test"
cmake -S . -B build -DBUILD_TESTING=ON -DVESK_WERROR=ON
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"
echo "== power-cut sweep (also part of the suite above), its counts"
build/tests/test_recovery --gtest_filter='Recovery.EveryInterruptedUpgradeCanBeRecovered' | grep "power-cut sweep"

echo "== static checks"
sh scripts/lint.sh

echo "== device side under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DVESK_SANITIZE=ON -DVESK_BUILD_APP=OFF -DVESK_WERROR=ON
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$JOBS"
echo "== Windows: cross build, the installer, device-side tests, vesk-flash.exe and the window under wine"
rc=0
sh scripts/windows.sh || rc=$?
if [ "$rc" -eq 77 ]; then
    echo "Windows tests skipped (wine cannot run here)"
elif [ "$rc" -ne 0 ]; then
    exit "$rc"
fi

echo "== fuzzing: a bounded run of every target"
sh fuzz/run.sh "${FUZZ_SECONDS:-60}"

echo "== the Debian package: build, inspect, install, run, purge"
rc=0
sh packaging/test-package.sh || rc=$?
if [ "$rc" -eq 77 ]; then
    echo "package test skipped (needs root)"
elif [ "$rc" -ne 0 ]; then
    exit "$rc"
fi
echo "== all tests passed"
