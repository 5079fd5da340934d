#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/seed-*)
# with the tool's own writers and the testbed's backup generator, from a
# built tree. Inputs kept from faults (crash-*) are left as they are.
#
#   fuzz/make_seeds.sh [BUILD_DIR]     default: build/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seeds="$build/fuzz/make_fuzz_seeds"
mkbackup="$build/testbed/mkbackup"
corpus="$top/fuzz/corpus"
work=$(mktemp -d "${TMPDIR:-/tmp}/dxq-fuzz-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT

fresh() {
  mkdir -p "$corpus/$1"
  find "$corpus/$1" -name 'seed-*' -delete
}

# The layout of three disks (GPT, MBR, a dynamic volume) as the writer writes it.
fresh layout_json
"$seeds" layout "$top/disk/tests/data/layout_three_disks.json" "$corpus/layout_json/seed-three_disks.json"

# Settings documents in the demo's shape and with tuning keys (hand-written:
# the tool reads settings, it writes none).
fresh settings_yaml
cp "$top/fuzz/seeds/settings_demo.yaml" "$corpus/settings_yaml/seed-demo.yaml"
cp "$top/fuzz/seeds/settings_tuning.yaml" "$corpus/settings_yaml/seed-tuning.yaml"

# A page document's messages in the shapes the shell document and the shim
# send them (resources/ui/shell.js, shim.js).
fresh page_bridge
page() { printf '%s' "$2" >"$corpus/page_bridge/seed-$1.json"; }
page hello '{"t":"hello"}'
page loaded '{"t":"loaded","frame":1}'
page call '{"t":"call","frame":1,"id":7,"method":"ping","args":["a",2,{"k":[true,null]}],"within":0}'
page event '{"t":"event","frame":1,"entry":0,"element":"next_button"}'
page log '{"t":"log","frame":1,"text":"TypeError: x is undefined"}'
page csp '{"t":"csp","directive":"script-src","source":"inline"}'
page res '{"t":"res","id":3,"ok":true,"value":{"html":"<b>1</b>"}}'
page boxed '{"t":"boxed","id":1,"result":6}'

# A log folder zipped as the tool zips one.
fresh zip
mkdir -p "$work/logs/sub"
printf '2026-12-01 10:00:00 restore started\n' >"$work/logs/dxq.log"
printf 'disk 0: 1073741824 bytes\n' >"$work/logs/sub/disks.txt"
"$seeds" zip "$work/logs" "$corpus/zip/seed-logs.zip"

# SMBIOS tables as the parser dumps them.
fresh smbios
mkdir "$work/smbios"
"$seeds" smbios "$work/smbios"
for f in "$work/smbios"/*.bin; do cp "$f" "$corpus/smbios/seed-$(basename "$f")"; done

# A small volume image: a few kilobytes of data in two mebibytes of zeros,
# so that the backups below compress into small seeds.
truncate -s 2M "$work/volume.img"
"$mkbackup" --make-image "$work/data.img" --size 4096 --seed 5 >/dev/null
dd if="$work/data.img" of="$work/volume.img" bs=512 seek=1 conv=notrunc status=none
printf 'the end of the volume' | dd of="$work/volume.img" bs=1 seek=2000000 conv=notrunc status=none

# Block-level backups: the plan of a VHDX backup and of one over three
# revisions, and the VHDX itself in the target's sparse form; a VHDX from
# qemu-img beside it.
fresh restore_plan
fresh vhdx
"$mkbackup" --kind bld --vhdx --source "$work/volume.img" --share "$work/bld-vhdx" --revisions 2 \
  --encryption 0 --compression 0 --block-size 1048576 >/dev/null
"$mkbackup" --kind bld --source "$work/volume.img" --share "$work/bld" --revisions 3 --block-size 262144 >/dev/null
for kind in bld-vhdx bld; do
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["restore_plan"])' \
    "$work/$kind/manifest-bld.json" >"$work/$kind.b64"
  "$seeds" restore-plan "$work/$kind.b64" "$corpus/restore_plan/seed-$kind.pb"
done
vhdx=$(grep -l vhdxfile -r "$work/bld-vhdx" --include='*-*' | head -1)
"$seeds" sparse "$vhdx" "$corpus/vhdx/seed-backup.vhdx.sparse"
qemu-img convert -f raw -O vhdx -o subformat=dynamic "$work/volume.img" "$work/qemu.vhdx"
"$seeds" sparse "$work/qemu.vhdx" "$corpus/vhdx/seed-qemu.vhdx.sparse"

# Plan documents: downloads with and without an archive, a disk restore.
fresh plan_document
mkdir "$work/plans"
"$seeds" plans "$top/disk/tests/data/layout_three_disks.json" "$work/bld.b64" "$work/plans"
for f in "$work/plans"/*.json; do cp "$f" "$corpus/plan_document/seed-$(basename "$f")"; done

# Stored objects of a file backup with overlays, clear and encrypted with the
# target's key and file id: each object behind the target's header bytes
# (kind, encryption, compression).
fresh storage_objects
key=$(printf '5a%.0s' $(seq 32))
file_id=6a9a1e8e-3c57-4d2b-9b61-2f4c3e0d7a10
common=(--source "$work/volume.img" --block-size 65536 --file-id "$file_id")
patches=(--patch-share 0.5 --patch-size 64)
"$mkbackup" "${common[@]}" "${patches[@]}" --store "$work/clear" --compression mixed --index-version 2 >/dev/null
"$mkbackup" "${common[@]}" "${patches[@]}" --store "$work/index1" --index-version 1 >/dev/null
"$mkbackup" "${common[@]}" "${patches[@]}" --store "$work/sealed" --key "$key" >/dev/null
"$mkbackup" "${common[@]}" --store "$work/v3" --key "$key" --meta-version 3 >/dev/null
"$mkbackup" "${common[@]}" --store "$work/v2" --meta-version 2 >/dev/null
"$mkbackup" --source "$work/data.img" --block-size 1024 --store "$work/small/raw" --compression raw >/dev/null
python3 -c 'import sys; sys.stdout.write(("a line of a text file that compresses well\n" * 50)[:2048])' >"$work/text.img"
"$mkbackup" --source "$work/text.img" --block-size 1024 --store "$work/small/zstd" --compression zstd >/dev/null
python3 - "$work" "$corpus/storage_objects" "$file_id" <<'PY'
import os, struct, sys
work, out, file_id = sys.argv[1:]
def put(name, header, data):
    open(os.path.join(out, 'seed-' + name), 'wb').write(bytes(header) + data)
def read(*parts):
    return open(os.path.join(work, *parts), 'rb').read()
# Blocks in clear: the smallest raw one and the smallest compressed one.
blocks = [read('small', kind, 'blocks', n) for kind in ('raw', 'zstd')
          for n in sorted(os.listdir(os.path.join(work, 'small', kind, 'blocks')))]
raw = [b for b in blocks if b[0] & 0x0f == 0]
packed = [b for b in blocks if b[0] & 0x0f != 0]
if raw: put('block_raw', [0, 0, 0], min(raw, key=len))
if packed: put('block_zstd', [0, 0, 0], min(packed, key=len))
for store, encryption, compression in (('clear', 0, 1), ('sealed', 1, 1), ('v3', 1, 1), ('v2', 0, 1)):
    put('file_meta_' + store, [1, encryption, compression], read(store, 'files', file_id + '.meta'))
for store in ('clear', 'index1'):
    index = read(store, 'overlays', file_id + '.indx')
    put('overlay_' + store, [2, 0, 0], struct.pack('<I', len(index)) + index + read(store, 'overlays', file_id + '.ovrl'))
PY
du -sh "$corpus"
