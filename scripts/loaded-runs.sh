#!/bin/sh
# Runs the main CTest suite again and again on a machine kept busy, to show
# that no test's bound is tight enough to flake when CI shares its cores:
#
#   busy  the whole suite (-j2) while two busy loops keep both cores busy
#   vm    the suite without the VM test (-j2) while the VM test runs beside it
#
# One line per run: passed or failed, how long, and the tests that failed;
# each run's log is in build/loaded/.  Exits non-zero if any run failed.
#
#   sh scripts/loaded-runs.sh busy|vm [RUNS]     (after scripts/test.sh built build/)
set -eu
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || { [ "$1" != busy ] && [ "$1" != vm ]; }; then
    echo "usage: sh scripts/loaded-runs.sh busy|vm [RUNS]" >&2
    exit 64
fi
load=$1
runs=${2:-5}
logs=build/loaded
mkdir -p "$logs"
export QT_QPA_PLATFORM=offscreen
VM_TEST=vm_real_hid_stack

helpers=
stop_helpers() {
    for pid in $helpers; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    helpers=
}
trap stop_helpers EXIT INT TERM

# The busy loops run for the whole series: a loop of the shell's own
# built-ins, which never sleeps.
if [ "$load" = busy ]; then
    for _ in 1 2; do
        sh -c 'while :; do :; done' &
        helpers="$helpers $!"
    done
fi

failed=0
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    log=$logs/$load-$i.log
    start=$(date +%s)
    exclude=
    if [ "$load" = vm ]; then
        ctest --test-dir build -R "$VM_TEST" --output-on-failure >"$logs/$load-$i.vm.log" 2>&1 &
        helpers="$helpers $!"
        exclude=$VM_TEST
    fi
    rc=0
    ctest --test-dir build --output-on-failure -j2 ${exclude:+-E "$exclude"} >"$log" 2>&1 || rc=$?
    summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary")
    if [ "$load" = vm ]; then
        # shellcheck disable=SC2086 # one pid, or none
        wait $helpers || { rc=1 && summary="$summary; the VM test beside it FAILED ($logs/$load-$i.vm.log)"; }
        helpers=
        summary="$summary; the VM test beside it: $(grep -Eo '[0-9.]+ sec$' "$logs/$load-$i.vm.log" | tail -n 1)"
    fi
    took=$(($(date +%s) - start))
    if [ "$rc" -eq 0 ]; then
        echo "$load run $i: passed in $took s: $summary"
    else
        failed=$((failed + 1))
        echo "$load run $i: FAILED in $took s: $summary"
        sed -n '/tests failed out of/,$p' "$log"
    fi
done
echo "$load: $((runs - failed)) of $runs runs passed"
[ "$failed" -eq 0 ]
