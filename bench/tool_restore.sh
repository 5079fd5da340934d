#!/usr/bin/env bash
# One cloud restore of a generated disk of SIZE_MIB (2048 by default)
# through the whole tool: the demo launcher started in a work folder with a
# source disk whose data volume holds bulk files (3/5 random, 1/5 zeros,
# 1/5 one repeated mebibyte), the pages driven in Debian's headless
# chromium as the restore scenario drives them, disk0 checked against the
# source; then the restorer bench (restore_bench) on the same backup from
# the same kind of object store. See bench/tool_restore.mjs for what it
# prints; the last line is
#
#   tool=<MiB/s> restore_bench=<MiB/s> tool/bench=<ratio> VmHWM=<MiB> requests/GiB=<n>
#
#   BUILD_DIR=/work/main/build bench/tool_restore.sh
#
# TOOL_SETTINGS (JSON) adds sections to the tool's settings file, e.g.
# '{"backup": {"io_threads": 8}}'. IO_PRIORITY (background, the tool's
# default, or normal) sets the priority of the object-store client's I/O
# threads in the tool and in restore_bench alike.
# KEEP=1 keeps the work folder's logs and screenshots (the demo's folder
# with its images goes in any case). No test runs this script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${BUILD_DIR:-$here/../build}" && pwd)
SIZE_MIB=${SIZE_MIB:-2048}

cmake --build "$BUILD_DIR" --target demo restore_bench >/dev/null

# The source disk and its volumes' files, the two backups (cloud and
# share; the zeros and repeats compress away), disk0 and the bench's disk.
need_mib=$((SIZE_MIB * 6 + 512))
work=$(mktemp -d "$BUILD_DIR/dxq-tool-restore-bench-XXXXXX")
[[ -n ${KEEP:-} ]] || trap 'rm -rf "$work"' EXIT
free_mib=$(df --output=avail -BM "$work" | tail -1 | tr -dc 0-9)
echo "work folder $work: needs about $need_mib MiB, $free_mib MiB free"
if ((free_mib < need_mib)); then
  echo "not enough free space; a smaller SIZE_MIB needs about six times itself" >&2
  exit 1
fi
echo "cores: $(nproc); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

TOOL_SETTINGS=${TOOL_SETTINGS:-} IO_PRIORITY=${IO_PRIORITY:-background} TMPDIR=$work BENCH_WORK=$work SIZE_MIB=$SIZE_MIB DXQ_BUILD_DIR=$BUILD_DIR \
  DXQ_NODE_MODULES=$here/../node_modules DXQ_SCREENSHOTS=$work/artefacts node "$here/tool_restore.mjs"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
