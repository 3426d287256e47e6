#!/bin/sh
# PACK benchmark: packs bases of 50,000, 200,000 and 1,000,000 messages with
# `drav PACKFILE`, side by side with a crash-safe copy of the same data file,
# `dd bs=1M conv=fsync`, the file system synced before each timing (the
# write-back of what was copied last must not fall into the next timing).
# The messages are those of a sample base replicated (or synthetic ones), a
# tenth too old for the base's keep_days; each run packs a fresh copy. Prints
# per size the median, least and most of the ratios to the copy and the peak
# memory.
#
# Goal: PACKFILE within 1.2 x the copy.
#
# Usage: bench/pack_bench.sh [RUNS] [MESSAGES...]
#   (defaults: 5, 50000 200000 1000000)
#   DRAV=path/to/drav          the program (default build/drav)
#   SOURCE=path/to/base.sqd    replicate the messages of this base (default:
#                              ../shared/data/real-echo/*.sqd when present,
#                              else synthetic messages)
# Needs python3 and dd. The bases are built once into bench/work/ (git-ignored,
# about 2.5 GB, and as much again for the copies) and kept for later runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
drav=${DRAV:-$here/../build/drav}
runs=${1:-5}
if [ $# -gt 1 ]; then shift 1; else set -- 50000 200000 1000000; fi
[ -x "$drav" ] || { echo "no drav at $drav (run make build)" >&2; exit 1; }
exec python3 "$here/floor_bench.py" pack "$drav" "$runs" "$@"
