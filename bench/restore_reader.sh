#!/usr/bin/env bash
# Throughput of RestoreFileReader over a generated folder store on tmpfs
# (1 MiB and 4 MiB blocks, zstd, clear and encrypted, 1 to 8 readers), printed
# beside the single-core ceilings of this machine measured in the same run:
# `openssl speed -evp aes-256-ctr` for the decryption and `zstd -b` on the
# same image in chunks of the block size for the decompression.
#
#   BUILD_DIR=/work/main/build SIZE=268435456 bench/restore_reader.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../build}
SIZE=${SIZE:-268435456}
READERS=${READERS:-"1 2 4 8"}
BLOCK_SIZES=${BLOCK_SIZES:-"1048576 4194304"}

cmake --build "$BUILD_DIR" --target mkbackup restore_reader_bench >/dev/null
mkbackup=$BUILD_DIR/testbed/mkbackup
bench=$BUILD_DIR/bench/restore_reader_bench

work=$(mktemp -d /dev/shm/dxq-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$mkbackup" --make-image "$work/source.img" --size "$SIZE" --seed 1

# Single-core ceilings, in MiB/s.
aes=$(openssl speed -evp aes-256-ctr -bytes 1048576 -seconds 2 2>/dev/null |
      awk '/^AES-256-CTR/ { v = $2; sub("k", "", v); printf "%.0f", v * 1000 / 1048576 }')
echo "cores: $(nproc); image: $SIZE bytes on tmpfs"
echo "ceiling: AES-256-CTR decryption (openssl speed, 1 core): $aes MiB/s"

for bs in $BLOCK_SIZES; do
  zstd_mb=$(zstd -b3 -i2 -B"$bs" "$work/source.img" 2>&1 | tr '\r' '\n' | grep -o '[0-9.]* MB/s' | tail -1 | cut -d' ' -f1)
  zstd=$(awk -v v="$zstd_mb" 'BEGIN { printf "%.0f", v * 1000000 / 1048576 }')
  echo "ceiling: zstd -b3 decompression in $bs-byte chunks (1 core): $zstd MiB/s"
  for enc in clear encrypted; do
    store=$work/store-$bs-$enc
    flags=(--source "$work/source.img" --store "$store" --block-size "$bs" --meta-version 5 --compression zstd)
    [[ $enc == encrypted ]] && flags+=(--encrypt)
    "$mkbackup" "${flags[@]}" >/dev/null
    stored=$(du -sb "$store/blocks" | cut -f1)
    # One core does both steps one after the other: AES over the stored
    # (compressed) bytes, zstd over the restored ones.
    ceiling=$(awk -v a="$aes" -v z="$zstd" -v s="$stored" -v n="$SIZE" -v e="$enc" \
      'BEGIN { t = 1 / z; if (e == "encrypted") t += (s / n) / a; printf "%.0f", 1 / t }')
    echo "-- block size $bs, $enc, stored $stored bytes; single-core ceiling $ceiling MiB/s"
    for readers in $READERS; do
      line=$("$bench" --store "$store" --manifest "$store/manifest.json" --readers "$readers" --rounds 3)
      mibs=${line##*MiB/s=}
      awk -v r="$readers" -v m="$mibs" -v c="$ceiling" -v cores="$(nproc)" -v l="$line" 'BEGIN {
        n = r < cores ? r : cores
        printf "%s  (%.2f of %d x ceiling)\n", l, m / (n * c), n }'
    done
  done
done
