#!/bin/sh
# Installs what is missing and builds everything into build/.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"${JOBS:-2}"
