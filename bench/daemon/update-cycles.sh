#!/usr/bin/env bash
# Times update cycles in a row on the real programs: the end-to-end update test
# (tests/update) in its chroot sandbox, with the number of cycles raised from the
# two CI runs. Each cycle downloads, verifies and unpacks a package of the built
# agent, hands over to the real ovik-update and waits until the new agent has
# registered with the loopback server.
#
#   bench/daemon/update-cycles.sh [build folder] [cycles, default 20]
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "update-cycles.sh: run me as root: the agent runs in a private mount namespace" >&2
  exit 1
fi
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
cycles=${2:-20}
program=$build/tests/update/update_InstallEndToEndTest
[[ -x $program ]] || { echo "build $program first" >&2; exit 2; }

start=$(date +%s.%N)
OVIK_SOURCE_DIR=$PWD OVIK_BINARY_DIR=$build OVIK_UPDATE_CYCLES=$cycles \
  tests/update/chroot_sandbox.sh "$program" --gtest_brief=1
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="$cycles" \
  'BEGIN { printf "%d update cycles in %.1f s (%.2f s each, start-up of the first agent included)\n", n, e - s, (e - s) / n }'
