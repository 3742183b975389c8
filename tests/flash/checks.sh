# Set-up and checks shared by the command-line tests of vesk-flash, sourced
# by them: a work folder $work, removed at the end, where each run leaves
# its files out and err; the checks read $name (the case) and $rc (its exit
# status), and count failures in $failures.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0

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

# json_lines: whether out holds JSON lines only, in valid UTF-8.
json_lines() {
    iconv -f UTF-8 -t UTF-8 "$work/out" >/dev/null 2>&1 && jq -e . "$work/out" >/dev/null 2>&1
}
