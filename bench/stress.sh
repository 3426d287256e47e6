#!/bin/sh
# drav beside a live tosser: for a while, tosser stand-ins (squish_writer)
# store messages into a large Squish base while drav packs it (PACKFILE) and
# relinks it (LINK) over and over; then every message a writer reported stored
# must be in the base exactly once, and the base must be whole.
#
# usage: sh bench/stress.sh [--no-lock] [MINUTES] [SIZE_MB]   (defaults: 5, 300)
#   default     two writers that lock the base: one keeps its files open, one
#               opens them for each message (tokens K-n and R-n)
#   --no-lock   one writer that never locks (tokens N-n): drav must see the
#               files change under it and give up its work, never lose a
#               message (a second locking writer would make the no-lock one
#               lose messages of its own, so there is none)
#   DRAV=path/to/drav              default build/drav
#   WRITER=path/to/squish_writer   default build-writer/squish_writer, else
#                                  build/squish_writer
#   PAUSE_US=N                     writers' pause between messages in
#                                  microseconds (default 5000; with --no-lock
#                                  100000, as drav gives up any pass that a
#                                  write falls into and must finish some)
#   SOURCE=path/to/base.sqd        replicate its messages (default:
#                                  ../shared/data/real-echo/*.sqd when present,
#                                  else synthetic messages)
# Needs python3. Exit code 0 when nothing was lost or duplicated, no writer
# failed and the base checks whole, else 1. Files of the run stay in
# bench/work/stress-lock (or stress-no-lock): the tokens stored per writer,
# the check, the lost and duplicated tokens, drav's console and log.
set -eu
cd "$(dirname "$0")/.."
VARIANT=lock
if [ "${1:-}" = "--no-lock" ]; then
  VARIANT=no-lock
  shift
fi
MINUTES=${1:-5}
SIZE_MB=${2:-300}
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
# The area path is relative: drav runs in $RUN.
python3 bench/basegen.py config "$RUN/fastecho.cfg" "ECHO:2:echo"

# Writers: "mode prefix" pairs.
if [ "$VARIANT" = lock ]; then
  WRITERS="keep-open:K reopen:R"
else
  WRITERS="no-lock:N"
fi
PIDS=
stop_writers() {
  for pid in $PIDS; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
  PIDS=
}
trap 'stop_writers' EXIT
trap 'exit 130' INT TERM
for w in $WRITERS; do
  mode=${w%:*} prefix=${w#*:}
  "$WRITER" "$RUN/echo" "$mode" 4000000000 "$prefix" "$PAUSE_US" \
    >"$RUN/$prefix.stored" 2>"$RUN/$prefix.err" &
  PIDS="$PIDS $!"
done
echo "$VARIANT: $(wc -c <"$ORIG.SQD") bytes, writers:$(echo " $WRITERS" | sed 's/:[A-Z]//g'), $MINUTES min"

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

"$WRITER" check "$RUN/echo" >"$RUN/check.out" || true
CHECK=$(head -n 1 "$RUN/check.out")
tail -n +2 "$RUN/check.out" | sort >"$RUN/present"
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
  mode=${w%:*} prefix=${w#*:}
  echo "writer $mode: stored $(count "$RUN/$prefix.stored")," \
    "lost $(grep -c "^$prefix-" "$RUN/lost" || true)," \
    "stored into a replaced data file $(grep -c 'replaced data file' "$RUN/$prefix.err" || true)," \
    "index file $(grep -c 'replaced index file' "$RUN/$prefix.err" || true)"
  grep -v 'stored into a replaced' "$RUN/$prefix.err" | head -n 3 | sed 's/^/  /'
done
[ "$EARLY" -eq 0 ] || echo "writers that failed before the end: $EARLY"
echo "messages stored:  $STORED"
echo "present:          $PRESENT"
echo "lost:             $LOST"
echo "duplicated:       $DUPLICATED"
[ "$UNREPORTED" -eq 0 ] || echo "present but never reported stored: $UNREPORTED"
echo "base check:       $CHECK"
echo "(files in $RUN)"
[ "$LOST" -eq 0 ] && [ "$DUPLICATED" -eq 0 ] && [ "$EARLY" -eq 0 ] && [ "${CHECK%% *}" = ok ]
