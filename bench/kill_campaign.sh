#!/usr/bin/env bash
# The kill campaign: KILL_RESTORES cloud restores onto disk0 (30 by
# default) and KILL_DOWNLOADS downloads to D: (10 by default) through the
# whole tool on the demo, each killed by SIGKILL at a random moment of its
# format, volume creation, data or validation, resumed from the resume
# dialog and checked against the source with outside tools. See
# bench/kill_campaign.mjs; the last line is
#
#   kills=<n> resumed=<n> identical=<n>
#
#   BUILD_DIR=/work/main/build KILL_RESTORES=5 KILL_DOWNLOADS=2 bench/kill_campaign.sh
#
# KILL_SEED repeats a campaign's moments (each campaign prints its seed).
# KEEP=1 keeps the work folder's logs and screenshots. It takes a while
# (about half a minute a round); no test runs this script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${BUILD_DIR:-$here/../build}" && pwd)

cmake --build "$BUILD_DIR" --target demo >/dev/null

work=$(mktemp -d "$BUILD_DIR/dxq-kill-campaign-XXXXXX")
[[ -n ${KEEP:-} ]] || trap 'rm -rf "$work"' EXIT
echo "work folder $work; cores: $(nproc); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

env TMPDIR="$work" BENCH_WORK="$work" DXQ_BUILD_DIR="$BUILD_DIR" DXQ_NODE_MODULES="$here/../node_modules" \
  DXQ_SCREENSHOTS="$work/artefacts" KILL_RESTORES="${KILL_RESTORES:-30}" KILL_DOWNLOADS="${KILL_DOWNLOADS:-10}" \
  ${KILL_SEED:+KILL_SEED="$KILL_SEED"} node "$here/kill_campaign.mjs"
