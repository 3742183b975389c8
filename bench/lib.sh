# shellcheck shell=sh
# What the benchmark scripts share, sourced by them (and by the benchmark's
# VM guest): the median of a list of figures, and a process's CPU time.

# The median of the numbers on standard input, one a line: the middle one,
# or the mean of the two in the middle.
median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# cpu_ticks PID: its utime + stime in clock ticks, dead threads included;
# the fields after the ")" that ends the name, which may hold spaces.
cpu_ticks() {
    sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}
