#!/bin/sh
# How long another program's open() of a base waits while "drav PACKFILE"
# packs it: bench/open_wait.py opens and closes the data file and the index by
# name every INTERVAL_MS during the pack, as a tosser that starts a toss would,
# and times each open(). Prints per run the median and the longest open() of
# each file and whether the base was packed (an open that drav answers by
# giving up its work leaves the base as it was), then the median and the
# longest open() of all runs.
#
# usage: bench/open_wait.sh [SIZE_MB] [RUNS]     (defaults: 300, 5)
#   DRAV=path/to/drav          the program (default build/drav)
#   INTERVAL_MS=N              time between two rounds of opens (default 20)
#   SOURCE=path/to/base.sqd    replicate the messages of this base (default:
#                              ../shared/data/real-echo/*.sqd when present,
#                              else synthetic messages)
# Needs python3. Goal: the longest open() under 100 ms.
set -eu
cd "$(dirname "$0")/.."
SIZE_MB=${1:-300}
RUNS=${2:-5}
INTERVAL_MS=${INTERVAL_MS:-20}
DRAV=${DRAV:-build/drav}
WORK=bench/work
BENCH=$(pwd)/bench
if [ -z "${SOURCE:-}" ]; then
  SOURCE=$(ls ../shared/data/real-echo/*.sqd 2>/dev/null | head -n 1 || true)
fi
[ -x "$DRAV" ] || { echo "build drav first (make build)"; exit 1; }
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
DRAV=$(cd "$(dirname "$DRAV")" && pwd)/$(basename "$DRAV")

# A base of about SIZE_MB megabytes, built as the PACK benchmark builds its bases.
ORIG=$WORK/orig-$SIZE_MB
if [ ! -f "$ORIG.SQD" ]; then
  echo "building a base of about $SIZE_MB MB${SOURCE:+ from $SOURCE}..."
  python3 bench/make_base.py "$ORIG" "$SIZE_MB" $SOURCE
fi
BYTES=$(stat -c %s "$ORIG.SQD")

echo "base: $BYTES bytes; $RUNS runs, opens every $INTERVAL_MS ms"
printf "%-4s %8s %5s %7s %11s %11s %11s %11s\n" run "drav s" exit packed \
  "sqd med ms" "sqd max ms" "sqi med ms" "sqi max ms"
rm -f "$WORK/open_wait.samples"
i=1
while [ "$i" -le "$RUNS" ]; do
  rm -f "$WORK"/wait.* "$WORK/DRAV.LOG"
  cp "$ORIG.SQD" "$WORK/wait.SQD"
  cp "$ORIG.SQI" "$WORK/wait.SQI"
  sync
  (cd "$WORK" && python3 "$BENCH/open_wait.py" --interval "$INTERVAL_MS" \
     --samples open_wait.samples wait.SQD wait.SQI -- "$DRAV" PACKFILE wait.SQD -lDRAV.LOG) \
    >"$WORK/open_wait.out"
  packed=no
  cmp -s "$ORIG.SQD" "$WORK/wait.SQD" || packed=yes
  awk -v run="$i" -v packed="$packed" '
    $1 == "open" && $2 == "wait.SQD" { sqd_med = $4; sqd_max = $5 }
    $1 == "open" && $2 == "wait.SQI" { sqi_med = $4; sqi_max = $5 }
    $1 == "command" { code = $2; secs = $3 }
    END { printf "%-4s %8.2f %5s %7s %11.3f %11.3f %11.3f %11.3f\n",
                 run, secs, code, packed, sqd_med, sqd_max, sqi_med, sqi_max }' \
    "$WORK/open_wait.out"
  grep '^[!*]' "$WORK/DRAV.LOG" 2>/dev/null | head -n 3 | sed 's/^/  /' || true
  i=$((i + 1))
done
python3 bench/open_wait.py --summary "$WORK/open_wait.samples" | awk '
  $1 == "all" { printf "all opens: %d, median %.3f ms, max %.3f ms (goal: max < 100 ms)\n",
                       $2, $3, $4 }'
rm -f "$WORK"/wait.* "$WORK/open_wait.samples" "$WORK/open_wait.out"
