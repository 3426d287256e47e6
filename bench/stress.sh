#!/bin/sh
# drav beside a live tosser: for a while, tosser stand-ins (squish_writer)
# store messages into large Squish bases while drav packs them (PACKFILE) and
# relinks them (LINK) over and over; then every message a writer reported
# stored must be in its base exactly once, and the bases must be whole.
#
# usage: sh bench/stress.sh [--no-lock] [MINUTES] [SIZE_MB]   (defaults: 5, 300)
#   default     two writers that lock the base echo: one keeps its files open,
#               one opens them for each message (tokens K-n and R-n); and on a
#               second base of the same size, three, a writer that stores each
#               message in three steps, the last without the lock, with its
#               files open for a batch of messages (tokens T-n). It has a base
#               of its own: beside another writer its steps would interleave
#               with that writer's messages and put the index out of chain
#               order whatever drav does.
#   --no-lock   one writer that never locks (tokens N-n): drav must see the
#               files change under it and give up its work, never lose a
#               message (a second locking writer would make the no-lock one
#               lose messages of its own, so there is none)
#   DRAV=path/to/drav              default build/drav
#   WRITER=path/to/squish_writer   default build-writer/squish_writer, else
#                                  build/squish_writer
#   BATCH=N                        messages per batch of the three-step
#                                  writer (default 50)
#   REST_MS=N                      milliseconds between its batches, files
#                                  closed (default 3000)
#   STEP_HOLD_MS=N                 milliseconds it stays after steps a and b
#                                  of each message, the files open and the
#                                  lock let go (default 2; 0: none)
#   PAUSE_US=N                     writers' pause between messages in
#                                  microseconds (default 5000; with --no-lock
#                                  100000, as drav gives up any pass that a
#                                  write falls into and must finish some)
#   SOURCE=path/to/base.sqd        replicate its messages (default:
#                                  ../shared/data/real-echo/*.sqd when present,
#                                  else synthetic messages)
# Needs python3. Exit code 0 when nothing was lost or duplicated, no writer
# failed and the bases check whole, else 1. Files of the run stay in
# bench/work/stress-lock (or stress-no-lock): the tokens stored per writer,
# the checks, the lost and duplicated tokens, drav's console and log.
set -eu
cd "$(dirname "$0")/.."
VARIANT=lock
if [ "${1:-}" = "--no-lock" ]; then
  VARIANT=no-lock
  shift
fi
MINUTES=${1:-5}
SIZE_MB=${2:-300}
BATCH=${BATCH:-50}
REST_MS=${REST_MS:-3000}
STEP_HOLD_MS=${STEP_HOLD_MS:-2}
if [ "$VARIANT" = lock ]; then
  PAUSE_US=${PAUSE_US:-5000}
else
  PAUSE_US=${PAUSE_US:-100000}
fi
DRAV=${DRAV:-build/drav}
if [ -z "${WRITER:-}" ]; then
  WRITER=build-writer/squish_writer
  [ -x "$WRITER" ] || WRITER=build/squish_writer
fi
if [ -z "${SOURCE:-}" ]; then
  SOURCE=$(ls ../shared/data/real-echo/*.sqd 2>/dev/null | head -n 1 || true)
fi
[ -x "$DRAV" ] || { echo "build drav first (make build)"; exit 1; }
[ -x "$WRITER" ] || { echo "build squish_writer first (cmake --build build --target squish_writer)"; exit 1; }
mkdir -p bench/work
WORK=$(cd bench/work && pwd)
DRAV=$(cd "$(dirname "$DRAV")" && pwd)/$(basename "$DRAV")
WRITER=$(cd "$(dirname "$WRITER")" && pwd)/$(basename "$WRITER")
SECONDS_TO_RUN=$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 }')

ORIG=$WORK/stress-orig-$SIZE_MB
if [ ! -f "$ORIG.SQD" ]; then
  echo "building a base of about $SIZE_MB MB${SOURCE:+ from $SOURCE}..."
  python3 bench/make_base.py "$ORIG" "$SIZE_MB" $SOURCE
fi
RUN=$WORK/stress-$VARIANT
rm -rf "$RUN"
mkdir -p "$RUN"
cp "$ORIG.SQD" "$RUN/echo.SQD"
# Copies of the programs, so that a rebuild meanwhile does not disturb the run.
cp "$DRAV" "$RUN/drav"
cp "$WRITER" "$RUN/squish_writer"
DRAV=$RUN/drav
WRITER=$RUN/squish_writer
cp "$ORIG.SQI" "$RUN/echo.SQI"
# Writers: "prefix,mode,base" triples.
if [ "$VARIANT" = lock ]; then
  WRITERS="K,keep-open,echo R,reopen,echo T,three-step:$BATCH:$REST_MS,three"
  BASES="echo three"
  cp "$ORIG.SQD" "$RUN/three.SQD"
  cp "$ORIG.SQI" "$RUN/three.SQI"
else
  WRITERS="N,no-lock,echo"
  BASES="echo"
fi
# The area paths are relative: drav runs in $RUN.
python3 bench/basegen.py config "$RUN/fastecho.cfg" \
  $(for b in $BASES; do echo "$(echo "$b" | tr a-z A-Z):2:$b"; done)

# Sets prefix, mode and base from a writer's triple $1.
writer_fields() {
  prefix=${1%%,*}
  mode=${1#*,} base=${1##*,}
  mode=${mode%,*}
}
PIDS=
stop_writers() {
  for pid in $PIDS; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
  PIDS=
}
trap 'stop_writers' EXIT
trap 'exit 130' INT TERM
NAMES=
for w in $WRITERS; do
  writer_fields "$w"
  hold=
  case $mode in three-step*) [ "$STEP_HOLD_MS" -eq 0 ] || hold=ab:$STEP_HOLD_MS ;; esac
  "$WRITER" "$RUN/$base" "$mode" 4000000000 "$prefix" "$PAUSE_US" $hold \
    >"$RUN/$prefix.stored" 2>"$RUN/$prefix.err" &
  PIDS="$PIDS $!"
  NAMES="$NAMES ${mode%%:*}"
done
if [ "$VARIANT" = lock ]; then
  NAMES="$NAMES (batches of $BATCH, $REST_MS ms apart, $STEP_HOLD_MS ms after steps a and b, on base three)"
fi
echo "$VARIANT: $(wc -c <"$ORIG.SQD") bytes per base, writers:$NAMES, $MINUTES min"

# drav in a loop until the time is up; tally its exit codes.
END=$(($(date +%s) + SECONDS_TO_RUN))
PACKS=0 LINKS=0 FAILED=0
while [ "$(date +%s)" -lt "$END" ]; do
  rc=0
  (cd "$RUN" && "$DRAV" PACKFILE "$RUN/*.sqd" -lDRAV.LOG) >>"$RUN/drav.out" 2>&1 || rc=$?
  PACKS=$((PACKS + 1))
  [ "$rc" -eq 0 ] || { FAILED=$((FAILED + 1)); echo "PACKFILE exit code $rc" >>"$RUN/drav.out"; }
  rc=0
  (cd "$RUN" && "$DRAV" LINK -a -cfastecho.cfg -lDRAV.LOG) >>"$RUN/drav.out" 2>&1 || rc=$?
  LINKS=$((LINKS + 1))
  [ "$rc" -eq 0 ] || { FAILED=$((FAILED + 1)); echo "LINK exit code $rc" >>"$RUN/drav.out"; }
done
# A writer that ended early failed (they are given more messages than they
# can store in the time).
EARLY=0
for pid in $PIDS; do kill -0 "$pid" 2>/dev/null || EARLY=$((EARLY + 1)); done
stop_writers

: >"$RUN/present"
CHECKS_OK=1
for b in $BASES; do
  "$WRITER" check "$RUN/$b" >"$RUN/$b.check" || true
  [ "$(head -n 1 "$RUN/$b.check" | cut -d ' ' -f 1)" = ok ] || CHECKS_OK=0
  tail -n +2 "$RUN/$b.check" >>"$RUN/present"
done
sort -o "$RUN/present" "$RUN/present"
sort -u "$RUN/present" >"$RUN/present.unique"
cat "$RUN"/*.stored | sort >"$RUN/stored"

count() { wc -l <"$1" | tr -d ' '; }
STORED=$(count "$RUN/stored")
PRESENT=$(comm -12 "$RUN/present.unique" "$RUN/stored" | wc -l)
LOST=$(comm -13 "$RUN/present.unique" "$RUN/stored" | tee "$RUN/lost" | wc -l)
DUPLICATED=$(uniq -d "$RUN/present" | tee "$RUN/duplicated" | wc -l)
UNREPORTED=$(comm -23 "$RUN/present.unique" "$RUN/stored" | wc -l)
echo "drav runs: $PACKS PACKFILE, $LINKS LINK, $FAILED with an exit code other than 0;" \
  "log: $(grep -c '^!' "$RUN/DRAV.LOG" || true) warnings, $(grep -c '^\*' "$RUN/DRAV.LOG" || true) errors"
for w in $WRITERS; do
  writer_fields "$w"
  echo "writer ${mode%%:*}: stored $(count "$RUN/$prefix.stored")," \
    "lost $(grep -c "^$prefix-" "$RUN/lost" || true)," \
    "stored into a replaced data file $(grep -c 'replaced data file' "$RUN/$prefix.err" || true)," \
    "index file $(grep -c 'replaced index file' "$RUN/$prefix.err" || true)"
  grep -v -e 'stored into a replaced' -e 'held after step' "$RUN/$prefix.err" | head -n 3 |
    sed 's/^/  /'
done
[ "$EARLY" -eq 0 ] || echo "writers that failed before the end: $EARLY"
echo "messages stored:  $STORED"
echo "present:          $PRESENT"
echo "lost:             $LOST"
echo "duplicated:       $DUPLICATED"
[ "$UNREPORTED" -eq 0 ] || echo "present but never reported stored: $UNREPORTED"
echo "base check:       $(head -n 1 "$RUN/echo.check")"
[ "$VARIANT" = no-lock ] || echo "three-step base:  $(head -n 1 "$RUN/three.check")"
echo "(files in $RUN)"
[ "$LOST" -eq 0 ] && [ "$DUPLICATED" -eq 0 ] && [ "$EARLY" -eq 0 ] && [ "$CHECKS_OK" -eq 1 ]
