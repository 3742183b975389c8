#!/bin/sh
# Builds the fuzz targets with clang, AddressSanitizer and UBSan into
# build-fuzz/, and runs each one for SECONDS (default 60) on a fresh copy of
# its seed corpus.  Exits non-zero when any target reports a finding: a
# crash, a leak, a time-out or a sanitizer report.  Reproducers are kept
# under build-fuzz/artifacts/<target>/ (VESK_FUZZ_BUILD names another build folder).
#
#   sh fuzz/run.sh [SECONDS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${VESK_FUZZ_BUILD:-"$root/build-fuzz"}
targets="fuzz_cbor fuzz_response fuzz_geometry fuzz_signature"

case $seconds in
'' | *[!0-9]*)
    echo "fuzz/run.sh: SECONDS must be a whole number, not \"$seconds\"" >&2
    exit 64
    ;;
esac

sh "$root/scripts/setup.sh"
for tool in clang clang++; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "fuzz/run.sh: $tool not found (scripts/setup.sh installs clang and libclang-rt-14-dev)" >&2
        exit 69
    fi
done

echo "== configure and build the fuzz targets in $build"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON -DVESK_BUILD_APP=OFF -DBUILD_TESTING=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"${JOBS:-2}" --target $targets

failed=""
for t in $targets; do
    echo "== $t: ${seconds}s"
    corpus="$build/corpus/$t"
    artifacts="$build/artifacts/$t"
    rm -rf "$corpus"
    mkdir -p "$corpus" "$artifacts"
    cp "$root/fuzz/corpus/$t/"* "$corpus/"
    if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" 2>"$build/$t.log"; then
        failed="$failed $t"
        tail -n 60 "$build/$t.log" >&2
        echo "fuzz/run.sh: $t found something; reproducer and log in $artifacts/ and $build/$t.log" >&2
    else
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$build/$t.log" || true
    fi
done

if [ -n "$failed" ]; then
    echo "fuzz/run.sh: findings in:$failed" >&2
    exit 1
fi
echo "== fuzz: no findings"
