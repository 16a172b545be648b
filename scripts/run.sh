#!/usr/bin/env bash
# Sets up ovik and builds what it runs (not the test programs), then runs the
# agent in the foreground inside a private mount namespace (tests/sandbox.sh:
# fresh /etc/ovik, /var/ovik and /var/log/ovik) against the loopback
# management server, printing the agent's trace log and the requests the
# server receives. Stops cleanly after OVIK_RUN_SECONDS (default 30) or on
# Ctrl-C.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "run.sh: run me as root: it installs packages and runs the agent in a private mount namespace" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
scripts/setup.sh ovik ovik-demo-server ovik-test-sandbox
exec tests/sandbox.sh scripts/run-agent.sh build
