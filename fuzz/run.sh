#!/bin/sh
# Runs every fuzz target of a fuzz build (see fuzz/CMakeLists.txt) for a
# bounded time, after writing its seed corpus, and fails when any of them
# found a crash, a broken invariant, an input that took over 1 s, a leak, or
# a use of over 256 MB.
#
#   sh fuzz/run.sh BUILD [SECONDS [TARGET...]]
#
# SECONDS per target (default 60); TARGET: config, compactor, squish_link,
# msg_folder, jam_link or jam_compactor (default all six).
#
# Each target keeps the corpus it grows in BUILD/fuzz-corpus/<target>, so a
# later run starts from there; an input that failed is written to
# BUILD/fuzz-artifacts/<target>/, and the whole output to BUILD/fuzz-<target>.log.
set -u
BUILD=${1:?usage: sh fuzz/run.sh BUILD [SECONDS [TARGET...]]}
shift
EACH=${1:-60}
[ $# -gt 0 ] && shift
WANTED=${*:-config compactor squish_link msg_folder jam_link jam_compactor}
case $EACH in
  ''|*[!0-9]*|0) echo "fuzz/run.sh: SECONDS must be a whole number above 0, not '$EACH'" >&2; exit 2 ;;
esac

"$BUILD/fuzz/drav_fuzz_seeds" "$BUILD/fuzz-seeds" || exit 1

# The sanitizers stop at the first error. ASan holds freed memory back (256 MB
# by default) to catch late uses; that memory counts against the 256 MB limit,
# which is to measure the program, so the quarantine is kept to 64 MB.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:quarantine_size_mb=64
UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS UBSAN_OPTIONS

failed=""
# The largest input: 8 KB holds a configuration's 4644-byte header and a few
# areas, a base of a dozen messages, a folder of a few message files.
for target in $WANTED; do
  case $target in
    config|compactor|squish_link|msg_folder|jam_link|jam_compactor) max_len=8192 ;;
    *) echo "fuzz/run.sh: no target '$target'" >&2; exit 2 ;;
  esac
  corpus=$BUILD/fuzz-corpus/$target
  artifacts=$BUILD/fuzz-artifacts/$target
  log=$BUILD/fuzz-$target.log
  mkdir -p "$corpus" "$artifacts"
  "$BUILD/fuzz/fuzz_$target" -max_total_time="$EACH" -timeout=1 -rss_limit_mb=256 \
      -malloc_limit_mb=256 -max_len="$max_len" -detect_leaks=1 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$BUILD/fuzz-seeds/$target" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  if [ "$rc" -eq 0 ]; then
    echo "fuzz_$target: ${EACH} s, ${runs:-?} inputs, peak ${rss:-?} MB, clean"
  else
    echo "fuzz_$target: FAILED (exit $rc) after ${runs:-?} inputs; from $log:"
    grep -E 'ERROR|INVARIANT|SUMMARY|Test unit written|timeout|leak|out-of-memory' "$log" | head -20
    failed="$failed $target"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz: failed:$failed"
  exit 1
fi
echo "fuzz: all targets clean"
