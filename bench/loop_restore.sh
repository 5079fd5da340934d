#!/usr/bin/env bash
# A whole restore of a generated volume (3/5 random, 1/5 zeros, 1/5 one
# repeating mebibyte; 1280 MiB by default), stored encrypted and compressed
# in a local folder store, onto a partition of a loop device standing as
# disk0 of a machine folder (the disk entry's "device"), beside `dd` of the
# same bytes onto the same partition in the same run:
#
#  - `dd oflag=direct` (the way the restorer writes whole aligned tasks) and
#    `dd` through the page cache, each with conv=fsync;
#  - before each timed write the partition is filled with a pattern that is
#    no part of the volume, and after it the partition is compared with the
#    source, so that a fast wrong restore (one that skipped zeros, say)
#    fails the run.
#
#   sudo BUILD_DIR=/work/main/build bench/loop_restore.sh
#
# The loop device is the bench's own: attached by `losetup -f --show` over
# an image in the bench's work folder, and detached on every way out (an
# error, Ctrl+C); no other device is opened. Needs root and
# /dev/loop-control. SIZE_MIB sets the volume (a multiple of 5); THREADS the
# restorer's thread counts (0: its own choice); KEEP=1 keeps the work folder.
#
# The last line is `restore=<MiB/s> dd=<MiB/s> restore/dd=<ratio>`, with the
# faster dd of the two. No test runs this script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../build}
SIZE_MIB=${SIZE_MIB:-1280}
THREADS=${THREADS:-0}
unit=$((SIZE_MIB / 5))
((unit > 0)) || {
  echo "SIZE_MIB must be 5 at least" >&2
  exit 2
}
[[ -e /dev/loop-control ]] || {
  echo "no /dev/loop-control: this machine makes no loop devices" >&2
  exit 1
}

cmake --build "$BUILD_DIR" --target mkbackup restore_bench >/dev/null
mkbackup=$BUILD_DIR/testbed/mkbackup
bench=$BUILD_DIR/bench/restore_bench

work=$(mktemp -d "$BUILD_DIR/dxq-loop-bench-XXXXXX")
device=
finish() {
  if [[ -n $device ]]; then losetup -d "$device" || echo "could not detach $device" >&2; fi
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

source=$work/source.img
head -c $((3 * unit * 1048576)) /dev/urandom >"$source"
head -c $((unit * 1048576)) /dev/zero >>"$source"
head -c 1048576 /dev/urandom >"$work/one.mib"
for _ in $(seq "$unit"); do cat "$work/one.mib"; done >>"$source"
size=$(stat -c %s "$source")

out=$("$mkbackup" --source "$source" --share "$work/share" --encrypt --compression zstd --repeat-share 0)
echo "$out" | sed -n 's/^restore_plan_base64 //p' >"$work/plan.txt"
guid=6f1d2c3b-4a59-4e68-9d7c-0b1a2f3e4d5c

# The disk: an allocated image with one partition, made before it is
# attached, so that only the timed writes reach the device.
image=$work/disk.img
fallocate -l $((size + 64 * 1048576)) "$image"
sgdisk -o -n "1:0:+$((size / 1048576 + 8))M" "$image" >/dev/null
offset=$(($(sgdisk -i 1 "$image" | sed -n 's/^First sector: \([0-9]*\).*/\1/p') * 512))
device=$(losetup -f --show --direct-io=on "$image" 2>/dev/null || losetup -f --show "$image")
[[ $device == /dev/loop* ]] || {
  echo "losetup gave '$device'" >&2
  device=
  exit 1
}
export DXQ_BLOCK_DEVICES=$device
mkdir -p "$work/machine" "$work/logs"
printf '{"disks": [{"number": 0, "device": "%s"}]}\n' "$device" >"$work/machine/state.json"

head -c $((64 * 1048576)) /dev/zero | tr '\0' '\245' >"$work/pattern"
# Fills the partition's range with the pattern (not timed).
clear_range() {
  local at=0
  while ((at < size)); do
    dd if="$work/pattern" of="$device" bs=1M seek="$((offset + at))" oflag=seek_bytes,direct conv=notrunc \
      count=$(((size - at < 64 * 1048576 ? size - at : 64 * 1048576) / 1048576)) status=none
    at=$((at + 64 * 1048576))
  done
  sync
}
check_range() {
  cmp -n "$size" -i "$offset:0" "$device" "$source" || {
    echo "$1: the partition differs from the source" >&2
    exit 1
  }
}
seconds_of() { awk -v s="$1" -v e="$2" 'BEGIN { print e - s }'; }
mibs_of() { awk -v s="$1" -v n="$size" 'BEGIN { printf "%.1f", n / 1048576 / s }'; }

echo "cores: $(nproc); volume: $size bytes; loop device $device over $(df --output=fstype "$work" | tail -1)" \
  "(direct I/O: $(cat "/sys/block/${device#/dev/}/loop/dio" 2>/dev/null || echo unknown))"

best_restore=0
for threads in ${THREADS//,/ }; do
  clear_range
  line=$("$bench" --machine "$work/machine" --share "$work/share" --plan "$work/plan.txt" --file-name "$guid" \
    --offset "$offset" --size "$size" --threads "$threads" --log-dir "$work/logs" 2>"$work/logs/restore.err")
  check_range "restore threads=$threads"
  echo "restore: $line"
  mibs=$(echo "$line" | sed -n 's/.*MiB\/s=\([0-9.]*\).*/\1/p')
  best_restore=$(awk -v a="$best_restore" -v b="$mibs" 'BEGIN { print (b > a) ? b : a }')
done

best_dd=0
for flags in direct ""; do
  clear_range
  start=$(date +%s.%N)
  dd if="$source" of="$device" bs=64M seek="$offset" oflag=seek_bytes${flags:+,$flags} conv=notrunc,fsync status=none
  seconds=$(seconds_of "$start" "$(date +%s.%N)")
  check_range "dd ${flags:-buffered}"
  mibs=$(mibs_of "$seconds")
  echo "dd ${flags:-buffered}: bytes=$size seconds=$seconds MiB/s=$mibs"
  best_dd=$(awk -v a="$best_dd" -v b="$mibs" 'BEGIN { print (b > a) ? b : a }')
done

ratio=$(awk -v a="$best_restore" -v b="$best_dd" 'BEGIN { printf "%.2f", a / b }')
echo "restore=$best_restore dd=$best_dd restore/dd=$ratio"
