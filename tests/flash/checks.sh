# Set-up and checks shared by the command-line tests of vesk-flash, sourced
# by them: a work folder $work, removed at the end, where each run leaves
# its files out and err; the checks read $name (the case) and $rc (its exit
# status), and count failures in $failures.  Waits are bounded by WAIT_SEC,
# which catches a hang: a run takes a few seconds, more on two cores busy
# with other work (the VM test beside it).
WAIT_SEC=120
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# Flashes are recorded in the test's own history, never the user's.
export XDG_STATE_HOME="$work/state"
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

# until_true COMMAND...: polls COMMAND until it succeeds, WAIT_SEC at most;
# then a failure that names what it waited for, how long, and what the
# command saw last (it may leave that in `saw`).  0 or 1.
until_true() {
    saw=
    end=$(($(date +%s) + WAIT_SEC))
    until "$@"; do
        if [ "$(date +%s)" -ge "$end" ]; then
            fail "gave up after $WAIT_SEC s waiting for: $*${saw:+; saw: $saw}"
            return 1
        fi
        sleep 0.05
    done
}

# gone PID: the process has ended (a zombie until it is waited for).
gone() {
    case $(ps -o stat= -p "$1" 2>/dev/null) in
    "" | Z*) return 0 ;;
    esac
    saw="process $1 still running"
    return 1
}

# finish PID: waits for a process that ends by itself, WAIT_SEC at most,
# then kills it; its exit status in $rc.
finish() {
    until_true gone "$1" || kill -KILL "$1" 2>/dev/null
    wait "$1"
    rc=$?
}
