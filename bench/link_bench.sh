#!/bin/sh
# LINK benchmark: links generated Squish areas of 50,000 and 200,000 messages
# (every message with a MSGID, a third of them replies) with `drav LINK -a`,
# and prints, per size, the median wall time of RUNS runs and the peak memory
# per message, then the time ratio of the two sizes (linear growth: at most
# 4.6 for four times the messages) and the 200,000-message link against a `cp`
# of its data file, timed side by side (goal: at most 2 times).
#
# Usage: bench/link_bench.sh [path/to/drav] [RUNS]   (defaults: build/drav, 5)
# Needs python3 and /usr/bin/time. The bases are built once into bench/work/
# (git-ignored, about 500 MB) and kept for later runs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
drav=$(cd "$(dirname "${1:-$here/../build/drav}")" && pwd)/$(basename "${1:-build/drav}")
runs=${2:-5}
work=$here/work
small=50000
large=200000

[ -x "$drav" ] || { echo "no drav at $drav (run make build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed" >&2; exit 1; }
mkdir -p "$work"

now_ns() { date +%s%N; }

# Median of the numbers on standard input.
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

prepare() {  # $1 = message count
  dir=$work/area$1
  if [ ! -f "$dir/echo.SQD" ]; then
    echo "building a Squish area of $1 messages..." >&2
    mkdir -p "$dir"
    python3 "$here/basegen.py" squish "$dir/echo" "$1"
  fi
  python3 "$here/basegen.py" config "$dir/FASTECHO.CFG" "BENCH.AREA:2:$dir/echo"
}

# Prints "<median seconds> <peak KB>" for LINK -a in area folder $1; the
# second and later runs find the same links and write the same bytes, so
# every run does the same work. One run first, not counted, warms the cache.
time_link() {
  dir=$1
  (cd "$dir" && "$drav" LINK -a >/dev/null)
  : >"$work/times"
  : >"$work/peaks"
  i=0
  while [ $i -lt "$runs" ]; do
    t0=$(now_ns)
    (cd "$dir" && /usr/bin/time -v -o "$work/rss" "$drav" LINK -a >/dev/null)
    t1=$(now_ns)
    echo "$(( (t1 - t0) / 1000 ))" >>"$work/times"
    sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/rss" >>"$work/peaks"
    i=$((i + 1))
  done
  echo "$(median <"$work/times") $(sort -n "$work/peaks" | tail -1)"
}

report() {  # $1 = messages, $2 = microseconds, $3 = peak KB
  awk -v n="$1" -v us="$2" -v kb="$3" 'BEGIN {
    printf "%7d messages: %8.3f s  peak %7d KB  %6.1f bytes/message\n",
           n, us / 1e6, kb, kb * 1024 / n }'
}

prepare $small
prepare $large
set -- $(time_link "$work/area$small"); small_us=$1; small_kb=$2
set -- $(time_link "$work/area$large"); large_us=$1; large_kb=$2
report $small "$small_us" "$small_kb"
report $large "$large_us" "$large_kb"
awk -v a="$small_us" -v b="$large_us" 'BEGIN {
  printf "time ratio %d/%d messages: %.2f (goal: at most 4.6)\n", 200000, 50000, b / a }'

# LINK of the large area against cp of its data file, in turn.
data=$work/area$large/echo.SQD
: >"$work/link_times"
: >"$work/cp_times"
i=0
while [ $i -lt "$runs" ]; do
  t0=$(now_ns)
  (cd "$work/area$large" && "$drav" LINK -a >/dev/null)
  t1=$(now_ns)
  cp "$data" "$work/copy.SQD"
  t2=$(now_ns)
  rm -f "$work/copy.SQD"
  echo "$(( (t1 - t0) / 1000 ))" >>"$work/link_times"
  echo "$(( (t2 - t1) / 1000 ))" >>"$work/cp_times"
  i=$((i + 1))
done
link_us=$(median <"$work/link_times")
cp_us=$(median <"$work/cp_times")
awk -v l="$link_us" -v c="$cp_us" -v s="$(wc -c <"$data")" 'BEGIN {
  printf "LINK %.3f s, cp of the %.0f MB data file %.3f s: ratio %.2f (goal: at most 2)\n",
         l / 1e6, s / 1e6, c / 1e6, l / c }'
