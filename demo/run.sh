#!/bin/sh
# Builds a sample mail system and runs every drav command on it.
#   sh demo/run.sh BUILD/drav [FOLDER]
# FOLDER (default demo/out) is emptied first and keeps the sample afterwards.
# drav_sample is taken from the folder of the drav given.
set -e
bin=$(cd "$(dirname "$1")" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=${2:-$here/out}
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
"$bin/drav_sample" "$out"
cd "$out"
show() {
  echo "\$ drav $*"
  "$bin/drav" "$@" || echo "(exit code $?)"
  echo
}
show
show --version
show LINK -n -v
show LINK -a -s
show PACK -v
show PACKFILE 'echo/*.SQD' -v
echo "--- DRAV.LOG ---"
cat DRAV.LOG
echo

# The system of a tosser with a text configuration: no FASTECHO.CFG in its
# folder, so FIDOCONFIG names the file.
cd "$out/fidoconfig"
FIDOCONFIG=$out/fidoconfig/config
export FIDOCONFIG
echo "=== fidoconfig system in $out/fidoconfig ==="
echo "--- config ---"
cat config
echo "--- areas ---"
cat areas
echo
echo "FIDOCONFIG=$FIDOCONFIG"
show LINK -n -fechotoss.log -v
show LINK -a
show PACK -v
echo "--- DRAV.LOG ---"
cat DRAV.LOG
echo
cd "$out"
echo "The sample system stays in $out; to run DRAV on it by hand:"
echo "  cd $out"
echo "  $bin/drav LINK -a -v"
echo "  $bin/drav PACK -v"
echo "  cat DRAV.LOG"
echo "and on its fidoconfig system:"
echo "  cd $out/fidoconfig"
echo "  FIDOCONFIG=$out/fidoconfig/config $bin/drav LINK -a -v"
