#!/bin/sh
# A nightly run over a whole system: PACK and LINK -a (first link and relink)
# of 2,000 Squish areas in one folder, 400,000 messages in all, side by side
# with their floors.
#
# The system is built once (bench/node_bench.py says how): area sizes
# falling off by a Zipf law up to 68,000 messages, the messages of the real
# base in ../shared/data/real-echo/ dated 0 to 66 days back, keep_days 0 in
# every header, the files named in lower case (area_N.sqd) while a fidoconfig
# text configuration names the areas in capitals (`EchoArea AREA_N
# .../AREA_N -b Squish -p 60`), so that every base is found by the lookup
# without regard to letter case. Each round copies the system afresh, syncs
# the file system before each timing, and times:
#   PACK         against a copy of every data file and index, each synced
#                (as `dd bs=1M conv=fsync` of each), and against the same
#                bytes copied into one file synced once;
#   LINK first   against a read of every data file (as `dd bs=1M` of each to
#                /dev/null);
#   LINK relink  the same, every link already in place.
# The floors are done by the python driver itself, 1 MB at a time: a process
# per file would time the start of 4,000 processes instead. drav runs under
# /usr/bin/time for its peak memory. Prints per job the median, least and
# most of the times and of the ratios to each floor, and the peak memory.
#
# Usage: sh bench/node_bench.sh [path/to/drav] [RUNS]   (defaults: build/drav, 3)
#   AREAS=N MESSAGES=M   a smaller system for a quick try (defaults 2000,
#                        400000), e.g. AREAS=50 MESSAGES=5000
# Needs python3 and /usr/bin/time. The system is built into bench/work/node-AREAS-MESSAGES/
# (git-ignored; at full size about 0.8 GB, and 3 GB more while it runs for the
# working copy and the floors' copies) and kept for later runs; the ages of
# its messages count from the day it was built.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
drav=${1:-$here/../build/drav}
runs=${2:-3}
[ -x "$drav" ] || { echo "no drav at $drav (run make)" >&2; exit 1; }
exec python3 "$here/node_bench.py" "$drav" "$runs"
