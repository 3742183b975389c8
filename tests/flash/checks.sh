# Checks shared by the command-line tests of vesk-flash, sourced by them.
# They expect $work (with the files out and err of the last run), $name
# (the case) and $rc (its exit status), and count failures in $failures.

# fail PROBLEM...: reports the case with what it printed.
fail() {
    echo "FAIL $name: $*"
    sed 's/^/  out| /' "$work/out"
    sed 's/^/  err| /' "$work/err"
    failures=$((failures + 1))
}

# expect STATUS [FILE PATTERN]...: the status, and each grep pattern in out or err.
expect() {
    [ "$rc" -eq "$1" ] || fail "exit status $rc, expected $1"
    shift
    while [ $# -ge 2 ]; do
        grep -q -- "$2" "$work/$1" || fail "no line matching \"$2\" on std$1"
        shift 2
    done
}
