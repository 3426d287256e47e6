#!/bin/sh
# Text configuration benchmark: the time `drav PACK` takes to read a
# configuration of 10,000 areas (goal: under 0.1 s), with nothing to pack.
#
# The configuration is built the way a hub's is: a main file with addresses,
# links, variables and conditionals that includes an area list of 10,000
# EchoArea lines (a description and eight links each) under EchoAreaDefaults,
# with comments between them; PACK is given an empty toss list, so that the
# run reads the configuration and stops. Printed: the median wall time of
# RUNS runs of the whole program, the same for an empty configuration (the
# cost of starting the program), and the peak memory.
#
# Usage: sh bench/fidoconfig_bench.sh [path/to/drav] [RUNS]   (defaults: build/drav, 20)
# Needs /usr/bin/time; uses hyperfine too when it is installed. The files are
# written into bench/work/fidoconfig/ (git-ignored).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
drav=$(cd "$(dirname "${1:-$here/../build/drav}")" && pwd)/$(basename "${1:-build/drav}")
runs=${2:-20}
areas=10000
work=$here/work/fidoconfig

[ -x "$drav" ] || { echo "no drav at $drav (run make build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed" >&2; exit 1; }
mkdir -p "$work"
cd "$work"

cat >config <<EOF
# Main configuration file
Address 2:5020/1
Address 2:5020/1.0@fidonet
Sysop Bench Sysop
set SPOOL=$work/spool
Inbound [SPOOL]/in
Outbound [SPOOL]/out
if "[module]"=="tosser"
  LogLevels 1-9
elseif "[module]"!=""
  LogLevels 1-3
endif
Link Uplink
  Aka 2:5020/0
  Password secret
  EchoMailFlavour Normal
ifdef SPOOL
  include $work/areas
endif
EOF
awk -v n="$areas" 'BEGIN {
  print "NetmailArea NETMAIL [SPOOL]/netmail -b Msg"
  print "BadArea BAD [SPOOL]/bad"
  print "DupeArea DUPES [SPOOL]/dupes"
  print "EchoAreaDefaults -b Squish -p 60 -$m 2000 -dupeCheck move -dupeHistory 14"
  for (i = 1; i <= n; i++) {
    if (i % 100 == 1) printf "# group %d\n", i / 100
    printf "EchoArea BENCH.AREA.%05d [SPOOL]/echo/bench.area.%05d -d \"Bench area %d\" -g A", i, i, i
    for (l = 1; l <= 8; l++) printf " 2:50%02d/%d", l, i % 300
    printf "   # line %d\n", i
  }
}' >areas
: >empty.lst

now_ns() { date +%s%N; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Prints "<median microseconds> <peak KB>" of `drav PACK -c$1 -fempty.lst`.
time_pack() {
  "$drav" PACK -c"$1" -fempty.lst -lbench.log >/dev/null  # warms the cache
  : >times
  : >peaks
  i=0
  while [ "$i" -lt "$runs" ]; do
    t0=$(now_ns)
    /usr/bin/time -v -o rss "$drav" PACK -c"$1" -fempty.lst -lbench.log >/dev/null
    t1=$(now_ns)
    echo "$(( (t1 - t0) / 1000 ))" >>times
    sed -n 's/.*Maximum resident set size (kbytes): *//p' rss >>peaks
    i=$((i + 1))
  done
  echo "$(median <times) $(sort -n peaks | tail -1)"
}

echo "# A line of a configuration with no areas, for the start-up cost" >none
set -- $(time_pack config)
full_us=$1 full_kb=$2
set -- $(time_pack none)
none_us=$1
printf "configuration: %d EchoArea lines, %d bytes with the main file\n" \
  "$(grep -c '^EchoArea ' areas)" "$(cat areas config | wc -c)"
printf "10,000-area configuration: %d.%03d s (median of %d runs), peak %d KB\n" \
  $((full_us / 1000000)) $((full_us / 1000 % 1000)) "$runs" "$full_kb"
printf "empty configuration:       %d.%03d s (start-up of the program)\n" \
  $((none_us / 1000000)) $((none_us / 1000 % 1000))
if [ "$full_us" -lt 100000 ]; then
  echo "goal met: under 0.1 s"
else
  echo "goal missed: 0.1 s or more"
fi
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine --warmup 2 --runs "$runs" \
    "$drav PACK -cconfig -fempty.lst -lbench.log" "$drav PACK -cnone -fempty.lst -lbench.log"
fi
grep -q 'Error' bench.log && { echo "the configuration was not read whole: see $work/bench.log" >&2; exit 1; }
exit 0
