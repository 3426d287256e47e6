#!/bin/sh
# Builds a sample mail system in demo/out and runs every drav command on it.
set -e
bin=$(cd "$(dirname "$1")" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/out"
mkdir -p "$here/out"
"$bin/drav_sample" "$here/out"
cd "$here/out"
show() {
  echo "\$ drav $*"
  "$bin/drav" "$@" || echo "(exit code $?)"
  echo
}
show
show LINK -n -v
show LINK -a -s
show PACK -v
show PACKFILE 'echo/*.SQD' -v
echo "--- DRAV.LOG ---"
cat DRAV.LOG
