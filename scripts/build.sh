#!/bin/sh
# Installs what is missing and builds into build/: everything, tests
# included, or with `build.sh run` only the programs and the simulated
# device that the demos need.
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = run ]; then
    sh scripts/setup.sh run
    cmake -S . -B build -DBUILD_TESTING=OFF -DVESK_BUILD_SIM=ON >/dev/null
else
    sh scripts/setup.sh test
    cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
fi
cmake --build build -j"${JOBS:-2}"
