#!/usr/bin/env bash
# Sets up and builds ovik. Once the daemon is built, this is where it will be
# started in the foreground against the loopback management server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
