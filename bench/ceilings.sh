#!/usr/bin/env bash
# The machine's ceilings that the restore's scaling is read against, for 1,
# 2, 4 and 8 at once (COUNTS overrides), measured in one run:
#
#  - zstd: N `zstd -b` processes decompressing the same sample (level 3,
#    zstd's own synthetic sample), their decompression speeds summed;
#  - aes: `openssl speed -evp aes-256-ctr -multi N` on 16 KiB buffers;
#  - one_file: N `dd` writers of WRITE_MIB each into separate ranges of one
#    file, each ending in fdatasync (durable, as a restore's tasks end);
#  - files: the same into N files.
#
# Files are written beside the build tree (BUILD_DIR), on the file system
# the benchmarks' disks live on. Prints one line per count:
#
#   n=<N> zstd=<MiB/s> aes=<MiB/s> one_file=<MiB/s> files=<MiB/s>
#
# No test runs this script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../build}
COUNTS=${COUNTS:-"1 2 4 8"}
WRITE_MIB=${WRITE_MIB:-256}

work=$(mktemp -d "$BUILD_DIR/dxq-ceilings-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The wall time of a command, in seconds.
timed() {
  local start
  start=$(date +%s.%N)
  "$@"
  awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }'
}

zstd_sum() { # processes
  local i
  for i in $(seq "$1"); do zstd -q -b3 -i2 2>&1 | tr '\r' '\n' | grep 'MB/s' | tail -1 >"$work/zstd.$i" & done
  wait
  # "-3  3230847 (3.095) 184.06 MB/s 1501.8 MB/s  Synthetic 50%": the second figure is decompression.
  cat "$work"/zstd.* | awk '{ n = 0; for (i = 1; i <= NF; ++i) if ($i == "MB/s" && ++n == 2) s += $(i - 1) }
    END { printf "%.0f", s * 1000000 / 1048576 }'
  rm -f "$work"/zstd.*
}

aes_sum() { # processes
  # The last column is 16384-byte buffers, in thousands of bytes per second.
  openssl speed -evp aes-256-ctr -multi "$1" -seconds 1 2>/dev/null | awk 'toupper($1) == "AES-256-CTR" { v = $NF }
    END { sub("k", "", v); printf "%.0f", v * 1000 / 1048576 }'
}

writers() { # count, "one" or "many"
  local i pids=()
  for i in $(seq 0 $(($1 - 1))); do
    if [[ $2 == one ]]; then
      dd if=/dev/zero of="$work/one" bs=1M count="$WRITE_MIB" seek=$((i * WRITE_MIB)) conv=notrunc,fdatasync \
        status=none &
    else
      dd if=/dev/zero of="$work/file.$i" bs=1M count="$WRITE_MIB" conv=fdatasync status=none &
    fi
    pids+=($!)
  done
  wait "${pids[@]}"
}

write_rate() { # count, "one" or "many"
  local seconds
  rm -f "$work"/one "$work"/file.*
  seconds=$(timed writers "$1" "$2")
  awk -v n="$1" -v m="$WRITE_MIB" -v s="$seconds" 'BEGIN { printf "%.0f", n * m / s }'
}

echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); files on $(df --output=fstype "$work" | tail -1)"
for n in $COUNTS; do
  echo "n=$n zstd=$(zstd_sum "$n") aes=$(aes_sum "$n") one_file=$(write_rate "$n" one) files=$(write_rate "$n" many)"
done
