#!/usr/bin/env bash
# A whole restore of a generated volume (3/5 random, 1/5 zeros, 1/5 one
# repeating mebibyte: 768, 256 and 256 MiB by default), stored encrypted and
# compressed, onto a simulated disk's partition, with 1 to 8 worker threads
# and the restorer's own choice:
#
#  - from a local folder store (the share's folder, on the same file system
#    as the disk), side by side with `restic restore` of the same image from
#    a local restic repository on that file system (Debian's restic);
#  - from the testbed's object store on loopback, both image kinds (the
#    storage format, and the block-level VHDX of the volume), through the
#    tool's client stack, beside the two limits measured in the same run:
#    the network's (parallel `curl --aws-sigv4` ranged GETs of the same
#    objects) and decoding's (one thread restoring the same stored blocks
#    from the local folder, times the cores).
#
#   BUILD_DIR=/work/main/build bench/restore.sh
#
#  - `restic restore` from a restic repository in the same object store
#    (the testbed's server with a TLS test PKI of its own, restic's own S3
#    client, `--cacert`), followed by a sync of its file: durable, as ours
#    is (our tasks end in a flush), so that pair compares like with like.
#
# The last line is `restore/restic=<ratio> s3/restic=<ratio> s3/limit=<ratio>
# refetch=<fraction>`: the best local restore's speed over restic's local
# restore (which does not sync; the ratio against restic followed by a sync
# is printed beside it), the best object-store restore of the storage format
# over restic's durable restore from the store, the worse kind's best
# object-store restore over min(network limit, decode limit), and the
# largest share of the storage format's block reads that asked the store for
# a range it had served before in the same restore. A figure that could not
# be measured reads "unmeasured". No test runs this script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../build}
UNIT_MIB=${UNIT_MIB:-256}  # a fifth of the volume
THREADS=${THREADS:-"1,2,4,8,0"}
CURL_CONNECTIONS=${CURL_CONNECTIONS:-8}

cmake --build "$BUILD_DIR" --target mkbackup restore_bench >/dev/null
mkbackup=$BUILD_DIR/testbed/mkbackup
bench=$BUILD_DIR/bench/restore_bench

work=$(mktemp -d "$BUILD_DIR/dxq-restore-bench-XXXXXX")
store_pid=
cleanup() {
  [[ -z $store_pid ]] || kill "$store_pid" 2>/dev/null || true
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
cores=$(nproc)
bucket=dxq-restore-bench

source=$work/source.img
head -c $((3 * UNIT_MIB * 1048576)) /dev/urandom >"$source"
head -c $((UNIT_MIB * 1048576)) /dev/zero >>"$source"
head -c 1048576 /dev/urandom >"$work/one.mib"
for _ in $(seq "$UNIT_MIB"); do cat "$work/one.mib"; done >>"$source"
size=$(stat -c %s "$source")

# The storage format on the share and in the object store; the block-level
# VHDX of the volume (AES-256-CTR, zstd) likewise.
out=$("$mkbackup" --source "$source" --share "$work/share" --s3-data "$work/s3" --bucket "$bucket" \
  --encrypt --compression zstd --repeat-share 0)
echo "$out" | sed -n 's/^restore_plan_base64 //p' >"$work/plan.txt"
guid=6f1d2c3b-4a59-4e68-9d7c-0b1a2f3e4d5c
"$mkbackup" --kind bld --vhdx --source "$source" --share "$work/bld-share" --s3-data "$work/s3" --bucket "$bucket" \
  --revisions 1 --encryption 2 --compression 5 --manifest "$work/bld.json" >/dev/null
python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["restore_plan"])' "$work/bld.json" >"$work/bld-plan.txt"
bld_name=volume-1.img

mkdir -p "$work/machine" "$work/logs"
echo '{"disks": [{"number": 0}]}' >"$work/machine/state.json"
truncate -s $((size + 64 * 1048576)) "$work/machine/disk0.img"
sgdisk -o -n "1:0:+$((size / 1048576 + 8))M" "$work/machine/disk0.img" >/dev/null
offset=$(($(sgdisk -i 1 "$work/machine/disk0.img" | sed -n 's/^First sector: \([0-9]*\).*/\1/p') * 512))
common=(--machine "$work/machine" --offset "$offset" --size "$size" --log-dir "$work/logs")

mibs() { sed -n 's/.*MiB\/s=\([0-9.]*\).*/\1/p'; }
seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { print e - s }'; }
mib_per_s() { awk -v s="$1" -v n="$size" 'BEGIN { printf "%.1f", n / 1048576 / s }'; }
# (KEEP=1 keeps the work folder, its logs/ included, for a look afterwards.)
# The best MiB/s of the restore lines on standard input.
best_of() { grep '^threads=' | mibs | sort -g | tail -1; }
check_disk() {
  cmp -n "$size" -i "$offset:0" "$work/machine/disk0.img" "$source" || { echo "$1: the volume differs" >&2; exit 1; }
}

echo "cores: $cores; volume: $size bytes; stores and disk on $(df --output=fstype "$work" | tail -1)"

# --- local folder store
local_lines=$("$bench" "${common[@]}" --share "$work/share" --plan "$work/plan.txt" --file-name "$guid" \
  --threads "$THREADS" 2>"$work/logs/local.err")
check_disk "local"
echo "$local_lines" | sed 's/^/local: /'
local_best=$(echo "$local_lines" | best_of)

ratio=unmeasured
if command -v restic >/dev/null; then
  export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$work/restic
  restic init -q
  (cd "$work" && restic backup -q source.img)
  start=$(date +%s.%N)
  restic restore -q latest --target "$work/restic-out"
  restic_seconds=$(seconds_since "$start")
  sync "$work/restic-out/source.img"
  restic_sync_seconds=$(seconds_since "$start")
  restic_mibs=$(mib_per_s "$restic_seconds")
  restic_sync_mibs=$(mib_per_s "$restic_sync_seconds")
  cmp "$work/restic-out/source.img" "$source"
  rm -rf "$work/restic-out" "$work/restic"
  echo "restic restore: seconds=$restic_seconds MiB/s=$restic_mibs; followed by sync: seconds=$restic_sync_seconds MiB/s=$restic_sync_mibs"
  ratio=$(awk -v a="$local_best" -v b="$restic_mibs" 'BEGIN { printf "%.2f", a / b }')
  sync_ratio=$(awk -v a="$local_best" -v b="$restic_sync_mibs" 'BEGIN { printf "%.2f", a / b }')
  echo "local/restic: $ratio (ours durable, restic's not; target: at least 1.5); against restic + sync: $sync_ratio"
  unset RESTIC_REPOSITORY
else
  echo "restic: not installed (scripts/setup installs it), no comparison"
fi

# --- decoding: one thread restoring each kind's stored blocks locally
virel_decode=$("$bench" "${common[@]}" --share "$work/share" --plan "$work/plan.txt" --file-name "$guid" \
  --threads 1 2>>"$work/logs/local.err" | mibs)
bld_decode=$("$bench" "${common[@]}" --share "$work/bld-share" --plan "$work/bld-plan.txt" --file-name "$bld_name" \
  --threads 1 2>>"$work/logs/local.err" | mibs)
check_disk "local block-level"
echo "decode limit, 1 thread: storage format $virel_decode MiB/s, block-level $bld_decode MiB/s (x $cores cores)"

# --- the object store, through the client stack
s3_args=(--s3-data "$work/s3" --bucket "$bucket")
virel_lines=$("$bench" "${common[@]}" "${s3_args[@]}" --plan "$work/plan.txt" --file-name "$guid" \
  --curl "$CURL_CONNECTIONS" --threads "$THREADS" 2>"$work/logs/s3.err")
check_disk "object store"
bld_lines=$("$bench" "${common[@]}" "${s3_args[@]}" --plan "$work/bld-plan.txt" --file-name "$bld_name" \
  --curl "$CURL_CONNECTIONS" --threads "$THREADS" 2>>"$work/logs/s3.err")
check_disk "object store block-level"
echo "$virel_lines" | sed 's/^/s3 storage format: /'
echo "$bld_lines" | sed 's/^/s3 block-level: /'

s3_ratio() {  # lines, decode MiB/s
  local network best limit
  network=$(echo "$1" | grep '^curl ' | mibs)
  best=$(echo "$1" | best_of)
  limit=$(awk -v n="$network" -v d="$2" -v c="$cores" 'BEGIN { l = d * c; if (n < l) l = n; print l }')
  echo "$best $limit $(awk -v b="$best" -v l="$limit" 'BEGIN { printf "%.2f", b / l }')"
}
read -r vb vl vr <<<"$(s3_ratio "$virel_lines" "$virel_decode")"
read -r bb bl br <<<"$(s3_ratio "$bld_lines" "$bld_decode")"
echo "s3 storage format: best $vb MiB/s of limit $vl MiB/s = $vr; block-level: best $bb of $bl = $br (target: at least 0.8)"
s3=$(awk -v a="$vr" -v b="$br" 'BEGIN { printf "%.2f", a < b ? a : b }')

# Block reads of the storage format that asked again for a range served
# before in the same restore, the worst thread count's share.
refetch=$(echo "$virel_lines" | awk '/^requests / {
    g = 0; a = 0
    for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == "GetObject") g = kv[2]; if (kv[1] == "again") a = kv[2] }
    if (g > 0 && a / g > worst) worst = a / g
  } END { printf "%.3f", worst }')

# --- restic from the same kind of object store: the testbed's server on a
# data folder of its own, with a PKI made for this run.
s3_restic=unmeasured
if command -v restic >/dev/null; then
  sh "$here/../testbed/tls/make_test_pki.sh" "$work/restic-pki" >/dev/null 2>&1
  umask_before=$(umask)
  umask 077
  printf '[{"access_key_id": "AKIDRESTICBENCH00001", "secret_access_key": "%s"}]\n' \
    "$(head -c 24 /dev/urandom | base64 | tr -d '/+=')" >"$work/restic-credentials.json"
  umask "$umask_before"
  mkdir -p "$work/restic-s3"
  exec 4< <(exec node "$here/../testbed/s3_server/s3_server.mjs" --cert "$work/restic-pki/server-chain.pem" \
    --key "$work/restic-pki/server.key" --data "$work/restic-s3" --bucket restic \
    --credentials "$work/restic-credentials.json" --ignore-stdin 2>"$work/logs/restic-s3.err")
  store_pid=$!
  read -r listening <&4 # the server's first line: it listens
  store_port=$(echo "$listening" | sed -n 's/.*"port": *\([0-9]*\).*/\1/p')
  export AWS_ACCESS_KEY_ID=AKIDRESTICBENCH00001
  AWS_SECRET_ACCESS_KEY=$(sed -n 's/.*"secret_access_key": "\([^"]*\)".*/\1/p' "$work/restic-credentials.json")
  export AWS_SECRET_ACCESS_KEY RESTIC_PASSWORD=bench
  restic_s3=(-r "s3:https://127.0.0.1:$store_port/restic" --cacert "$work/restic-pki/ca.pem")
  restic "${restic_s3[@]}" init -q
  (cd "$work" && restic "${restic_s3[@]}" backup -q source.img)
  start=$(date +%s.%N)
  restic "${restic_s3[@]}" restore -q latest --target "$work/restic-out"
  sync "$work/restic-out/source.img"
  restic_s3_seconds=$(seconds_since "$start")
  restic_s3_mibs=$(mib_per_s "$restic_s3_seconds")
  cmp "$work/restic-out/source.img" "$source"
  kill "$store_pid"
  store_pid=
  exec 4<&-
  rm -rf "$work/restic-out" "$work/restic-s3"
  s3_restic=$(awk -v a="$vb" -v b="$restic_s3_mibs" 'BEGIN { printf "%.2f", a / b }')
  echo "restic restore from the object store, followed by sync: seconds=$restic_s3_seconds MiB/s=$restic_s3_mibs"
  echo "s3 storage format/restic: best $vb MiB/s over $restic_s3_mibs = $s3_restic (target: at least 1.5)"
fi
echo "refetch: $refetch of the storage format's block reads asked for a range again (target: at most 0.01)"
echo "restore/restic=$ratio s3/restic=$s3_restic s3/limit=$s3 refetch=$refetch"
