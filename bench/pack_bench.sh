#!/bin/sh
# Times "drav PACKFILE" on a large base against a crash-safe copy of the same
# data file (dd bs=1M conv=fsync), side by side, and prints the ratio and the
# peak memory of the packer.
#
# usage: bench/pack_bench.sh [SIZE_MB] [RUNS]     (defaults: 300, 3)
#   DRAV=path/to/drav          the program (default build/drav)
#   SOURCE=path/to/base.sqd    replicate the messages of this base (default:
#                              ../shared/data/real-echo/*.sqd when present,
#                              else synthetic messages)
# Needs /usr/bin/time and python3; uses hyperfine too when it is installed.
# Goal: PACKFILE within 1.5 x the copy, peak memory below 64 MB + 12 bytes per
# message.
set -eu
cd "$(dirname "$0")/.."
SIZE_MB=${1:-300}
RUNS=${2:-3}
DRAV=${DRAV:-build/drav}
WORK=bench/work
if [ -z "${SOURCE:-}" ]; then
  SOURCE=$(ls ../shared/data/real-echo/*.sqd 2>/dev/null | head -n 1 || true)
fi
[ -x "$DRAV" ] || { echo "build drav first (make build)"; exit 1; }
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
DRAV=$(cd "$(dirname "$DRAV")" && pwd)/$(basename "$DRAV")

ORIG=$WORK/orig-$SIZE_MB
if [ ! -f "$ORIG.SQD" ]; then
  echo "building a base of about $SIZE_MB MB${SOURCE:+ from $SOURCE}..."
  python3 bench/make_base.py "$ORIG" "$SIZE_MB" $SOURCE
fi
MESSAGES=$(python3 -c "import struct,sys; print(struct.unpack_from('<I', open(sys.argv[1],'rb').read(8), 4)[0])" "$ORIG.SQD")
BYTES=$(stat -c %s "$ORIG.SQD")

prepare() {
  rm -f "$WORK"/pack.* "$WORK"/copy.SQD "$WORK"/DRAV.LOG
  cp "$ORIG.SQD" "$WORK/pack.SQD"
  cp "$ORIG.SQI" "$WORK/pack.SQI"
  sync
}

# Prints "seconds kilobytes" of one command.
measure() {
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>&1
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                                          for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident/ { kb = $2 }
              END { printf "%.3f %d\n", s, kb }' "$WORK/time.txt"
}

echo "base: $BYTES bytes, $MESSAGES messages; $RUNS runs each"
printf "%-4s %12s %12s %8s %12s\n" run "pack s" "copy s" ratio "pack peak KB"
: > "$WORK/results.txt"
i=1
while [ "$i" -le "$RUNS" ]; do
  prepare
  set -- $(cd "$WORK" && measure "$DRAV" PACKFILE pack.SQD -lDRAV.LOG)
  pack_s=$1 pack_kb=$2
  set -- $(measure dd if="$ORIG.SQD" of="$WORK/copy.SQD" bs=1M conv=fsync)
  copy_s=$1
  ratio=$(awk -v a="$pack_s" -v b="$copy_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf "%-4s %12s %12s %8s %12s\n" "$i" "$pack_s" "$copy_s" "$ratio" "$pack_kb"
  echo "$pack_s $copy_s $ratio $pack_kb" >> "$WORK/results.txt"
  i=$((i + 1))
done
sort -n -k3 "$WORK/results.txt" | awk -v runs="$RUNS" -v msgs="$MESSAGES" '
  { r[NR] = $3; kb = $4 > kb ? $4 : kb }
  END { printf "median ratio pack/copy: %s (goal <= 1.5)\n", r[int((runs + 1) / 2)];
        printf "peak memory: %d KB (goal < %d KB)\n", kb, 65536 + msgs * 12 / 1024 }'
tail -n 3 "$WORK/DRAV.LOG" 2>/dev/null || true

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine --runs "$RUNS" \
    --prepare "sh -c 'rm -f $WORK/pack.* $WORK/copy.SQD; cp $ORIG.SQD $WORK/pack.SQD; cp $ORIG.SQI $WORK/pack.SQI; sync'" \
    "cd $WORK && $DRAV PACKFILE pack.SQD -lDRAV.LOG" \
    "dd if=$ORIG.SQD of=$WORK/copy.SQD bs=1M conv=fsync"
fi
rm -f "$WORK"/pack.* "$WORK"/copy.SQD
