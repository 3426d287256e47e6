#!/bin/sh
# Times `make test` from a fresh clone, as a new developer or CI runs it:
# nothing built, both builds (plain and sanitizers) and both test runs.
#
#   sh bench/make_test_time.sh [--wait-idle] [RUNS] [JOBS]
#
# Clones the committed HEAD of this repository into a temporary folder RUNS
# times (default 1) and runs `make test JOBS=<JOBS>` (default: nproc) in each.
# Prints per run the wall time, the CPU seconds of the run, and the CPU
# seconds that other processes of the machine used meanwhile: the goal (at
# most 100 s on two cores) holds for an otherwise idle machine, and a busy one
# shows here. With --wait-idle each run first waits (up to 15 minutes) for
# ten seconds in which the machine's cores are less than 10% busy. Ends with
# the fastest run.
set -eu

wait_idle=0
if [ "${1:-}" = "--wait-idle" ]; then
  wait_idle=1
  shift
fi
runs=${1:-1}
jobs=${2:-$(nproc)}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/drav-make-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Busy CPU time of the whole machine, in clock ticks (user, nice, system,
# irq, softirq, steal of the "cpu" line).
busy_ticks() {
  awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat
}
tick=$(getconf CLK_TCK)

# Waits for ten quiet seconds; says so when none came within 15 minutes.
wait_for_idle() {
  waited=0
  while [ "$waited" -lt 900 ]; do
    a=$(busy_ticks)
    sleep 10
    b=$(busy_ticks)
    # busy ticks of ten seconds, against 10% of all cores' ticks
    if [ $(( (b - a) * 10 )) -lt $(( 10 * tick * $(nproc) )) ]; then return 0; fi
    waited=$((waited + 10))
  done
  echo "(the machine stayed busy for 15 minutes: measured anyway)"
}

echo "make test from a fresh clone of $(git -C "$repo" rev-parse --short HEAD)," \
     "JOBS=$jobs, $(nproc) cores"
best=""
i=1
while [ "$i" -le "$runs" ]; do
  rm -rf "$work/clone"
  git clone -q "$repo" "$work/clone"
  [ "$wait_idle" -eq 1 ] && wait_for_idle
  before=$(busy_ticks)
  load=$(cut -d' ' -f1 /proc/loadavg)
  if ! /usr/bin/time -f "%e %U %S" -o "$work/time" \
       make -C "$work/clone" test JOBS="$jobs" > "$work/out" 2>&1; then
    tail -40 "$work/out"
    echo "run $i: make test failed" >&2
    exit 1
  fi
  after=$(busy_ticks)
  set -- $(cat "$work/time")
  wall=$1
  own=$(echo "$2 + $3" | bc)
  others=$(echo "($after - $before) / $tick - $own" | bc)
  [ "$(echo "$others < 0" | bc)" -eq 1 ] && others=0
  tests=$(grep -c "tests passed" "$work/out" || true)
  echo "run $i: ${wall} s wall, ${own} CPU s; other processes ${others} CPU s;" \
       "load before ${load}; $tests test runs passed"
  if [ -z "$best" ] || [ "$(echo "$wall < $best" | bc)" -eq 1 ]; then best=$wall; fi
  i=$((i + 1))
done
echo "fastest: ${best} s (goal: 100 s)"
