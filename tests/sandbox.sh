#!/usr/bin/env bash
# Runs a command with the daemon's fixed root folders (/etc/ovik, /var/ovik,
# /var/log/ovik) replaced by fresh, empty tmpfs folders in a private mount
# namespace. /etc and /var get a throw-away overlay so the mount points can be
# made without touching the real folders; everything vanishes with the command.
# Needs root (CI is root).
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  if [[ $EUID -ne 0 ]]; then
    echo "sandbox.sh: the test sandbox needs root (unshare -m)" >&2
    exit 1
  fi
  scratch=$(mktemp -d /tmp/ovik-sandbox.XXXXXX)
  trap 'rmdir "$scratch" 2>/dev/null || true' EXIT
  status=0
  unshare -m --propagation private "$0" --inside "$scratch" "$@" || status=$?
  exit $status
fi

scratch=$2
shift 2
mount -t tmpfs -o mode=0700 ovik-sandbox "$scratch"
for top in etc var; do
  mkdir -p "$scratch/$top/upper" "$scratch/$top/work"
  mount -t overlay overlay \
    -o "lowerdir=/$top,upperdir=$scratch/$top/upper,workdir=$scratch/$top/work" "/$top"
done
for dir in /etc/ovik /var/ovik /var/log/ovik; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 ovik-root "$dir"
done
export OVIK_SANDBOX=1
exec "$@"
