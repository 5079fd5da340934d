#!/usr/bin/env bash
# A whole restore of a generated volume (3/5 random, 1/5 zeros, 1/5 one
# repeating mebibyte: 768, 256 and 256 MiB by default), stored encrypted and
# compressed in a share folder, onto a simulated disk's partition, with 1 to
# 8 worker threads and the restorer's own choice, side by side with
# `restic restore` of the same image from a local restic repository on the
# same file system when restic is installed.
#
#   BUILD_DIR=/work/main/build bench/restore.sh
#
# The last line is `restore/restic=<ratio> s3/limit=<ratio>`; a figure that
# was not measured reads "unmeasured" (restic missing; the object-storage
# run is not part of this script yet).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../build}
UNIT_MIB=${UNIT_MIB:-256}  # a fifth of the volume
THREADS=${THREADS:-"1 2 4 8 0"}

cmake --build "$BUILD_DIR" --target mkbackup restore_bench >/dev/null
mkbackup=$BUILD_DIR/testbed/mkbackup
bench=$BUILD_DIR/bench/restore_bench

work=$(mktemp -d "$BUILD_DIR/dxq-restore-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

source=$work/source.img
head -c $((3 * UNIT_MIB * 1048576)) /dev/urandom >"$source"
head -c $((UNIT_MIB * 1048576)) /dev/zero >>"$source"
head -c 1048576 /dev/urandom >"$work/one.mib"
for _ in $(seq "$UNIT_MIB"); do cat "$work/one.mib"; done >>"$source"
size=$(stat -c %s "$source")

out=$("$mkbackup" --source "$source" --share "$work/share" --encrypt --compression zstd --repeat-share 0)
echo "$out" | sed -n 's/^restore_plan_base64 //p' >"$work/plan.txt"
guid=6f1d2c3b-4a59-4e68-9d7c-0b1a2f3e4d5c

mkdir -p "$work/machine"
echo '{"disks": [{"number": 0}]}' >"$work/machine/state.json"
truncate -s $((size + 64 * 1048576)) "$work/machine/disk0.img"
sgdisk -o -n "1:0:+$((size / 1048576 + 8))M" "$work/machine/disk0.img" >/dev/null
offset=$(($(sgdisk -i 1 "$work/machine/disk0.img" | sed -n 's/^First sector: \([0-9]*\).*/\1/p') * 512))

echo "cores: $(nproc); volume: $size bytes; store and disk on $(df --output=fstype "$work" | tail -1)"
best=0
for t in $THREADS; do
  line=$("$bench" --machine "$work/machine" --share "$work/share" --plan "$work/plan.txt" --file-name "$guid" \
    --offset "$offset" --size "$size" --threads "$t" 2>"$work/restore-$t.log" | grep '^threads=')
  echo "restore: $line"
  seconds=$(echo "$line" | sed -n 's/.*seconds=\([0-9.e+-]*\).*/\1/p')
  if [[ $best == 0 ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$seconds; fi
done
cmp -n "$size" -i "$offset:0" "$work/machine/disk0.img" "$source"

ratio=unmeasured
if command -v restic >/dev/null; then
  export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$work/restic
  restic init -q
  (cd "$work" && restic backup -q source.img)
  start=$(date +%s.%N)
  restic restore -q latest --target "$work/restic-out"
  restic_seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
  echo "restic restore: seconds=$restic_seconds"
  ratio=$(awk -v r="$restic_seconds" -v o="$best" 'BEGIN { printf "%.2f", r / o }')
else
  echo "restic: not installed, no comparison"
fi
echo "restore/restic=$ratio s3/limit=unmeasured"
