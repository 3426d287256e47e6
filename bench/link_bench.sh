#!/bin/sh
# LINK benchmark: links generated Squish areas of 50,000, 200,000 and
# 1,000,000 messages (every message with a MSGID, a third of them replies)
# with `drav LINK -a`, side by side with the read floor, `dd bs=1M` of the
# same data file to /dev/null. Each run copies every area afresh from its
# unlinked original and links it twice: the first link writes the links, the
# relink finds them in place and writes nothing. Prints per size the median,
# least and most of the ratios to the floor, the growth of the times from
# size to size, and the peak memory per message.
#
# Goals: first link and relink within 4 x the floor at 200,000 messages and
# within 5 x at 1,000,000; growth from 50,000 to 200,000 under 4.4; at most
# 160 bytes a message at 1,000,000.
#
# Usage: bench/link_bench.sh [path/to/drav] [RUNS] [MESSAGES...]
#   (defaults: build/drav, 5, 50000 200000 1000000)
# Needs python3 and dd. The areas are built once into bench/work/ (git-ignored,
# about 4 GB with their working copies) and kept for later runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
drav=${1:-$here/../build/drav}
runs=${2:-5}
if [ $# -gt 2 ]; then shift 2; else set -- 50000 200000 1000000; fi
[ -x "$drav" ] || { echo "no drav at $drav (run make build)" >&2; exit 1; }
exec python3 "$here/floor_bench.py" link "$drav" "$runs" "$@"
