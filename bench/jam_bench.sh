#!/bin/sh
# JAM benchmark: PACK of a JAM area against `dd bs=1M conv=fsync` of its
# header, text and index files, and LINK against a read of its header file,
# in one run, at 200,000 messages (texts of the sample Squish base in
# ../shared/data/real-echo/, replicated; one in ten deleted). Prints the
# medians of the ratios over RUNS runs and the peak memory per message.
#
# Goals: PACK within 1.2 x, LINK within 4 x, under 160 bytes a message.
#
# Usage: bench/jam_bench.sh [RUNS] [MESSAGES]   (defaults: 3, 200000)
#   DRAV=path/to/drav          the program (default build/drav)
#   SOURCE=path/to/base.sqd    the sample base (default: the first *.sqd of
#                              ../shared/data/real-echo/)
# Needs python3 and dd. The base is built once into bench/work/ (git-ignored,
# about 800 MB with its working copy) and kept for later runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
drav=${DRAV:-$here/../build/drav}
[ -x "$drav" ] || { echo "no drav at $drav (run make build)" >&2; exit 1; }
exec python3 "$here/jam_bench.py" "$drav" "${1:-3}" "${2:-200000}"
