#!/usr/bin/env bash
# Runs a command with the daemon's fixed root folders (/etc/ovik, /var/ovik,
# /var/log/ovik) replaced by fresh, empty tmpfs folders in a private mount
# namespace, through the build's ovik-test-sandbox (tests/sandbox/SandboxMain.cpp),
# the program the test suite runs its cases in. The build folder is
# OVIK_BINARY_DIR, else build/ of this checkout. Stand-ins for systemctl,
# loginctl and runlevel come first on the command's search path. Needs root
# (CI is root).
#   tests/sandbox.sh <program> [arguments...]
set -euo pipefail
build=${OVIK_BINARY_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
sandbox=$build/tests/ovik-test-sandbox
if [[ ! -x $sandbox ]]; then
  echo "sandbox.sh: $sandbox is not built (scripts/setup.sh builds it)" >&2
  exit 1
fi
exec "$sandbox" "$@"
