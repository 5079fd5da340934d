#!/usr/bin/env bash
# Throughput of S3Reader from the testbed's object store on loopback, beside
# curl (--aws-sigv4, one connection) fetching the same ranges with the same
# TLS cipher, in one run; then 1, 4 and 6 readers at once. The object is
# SIZE bytes of a fixed pseudo-random stream (AES-256-CTR of zeros under a
# fixed key) on tmpfs.
#
#   BUILD_DIR=/work/main/build SIZE=536870912 READERS=1,4,6 bench/s3_reader.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../build}
SIZE=${SIZE:-536870912}
READERS=${READERS:-1,4,6}
READ_SIZE=${READ_SIZE:-1048576}
ROUNDS=${ROUNDS:-3}

cmake --build "$BUILD_DIR" --target s3_reader_bench >/dev/null
bench=$BUILD_DIR/bench/s3_reader_bench

work=$(mktemp -d /dev/shm/dxq-s3-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# openssl stops on the closed pipe once head has its bytes.
(openssl enc -aes-256-ctr -nosalt -K "$(printf '%064d' 0)" -iv "$(printf '%032d' 0)" </dev/zero 2>/dev/null || true) |
  head -c "$SIZE" >"$work/object"

echo "cores: $(nproc); $(curl --version | head -1)"
"$bench" --object "$work/object" --log-dir "$work" --readers "$READERS" --read-size "$READ_SIZE" --rounds "$ROUNDS"
